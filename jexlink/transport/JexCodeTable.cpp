// Code/name tables of the protocols, looked up both ways, and the protocol-version comparison.
#include "jexlink/transport/JexCodeTable.h"

#include <cstddef>
#include <cstring>

#include "jexlink/core/JexString.h"

const char* jex_code_text(const JexCodeName* table, int32_t code) {
    const JexCodeName* pair = table;
    while (pair->code != code && pair->code != -1) ++pair;
    return pair->name;
}

int32_t jex_text_code(const JexCodeName* table, const char* name) {
    if (!name) return -1;
    for (const JexCodeName* pair = table; pair->code != -1; ++pair)
        if (pair->name && JexStrCaseCmp(pair->name, name) == 0) return pair->code;
    return -1;
}

int jex_versions_differ(const JexString& a, const JexString& b) {
    // The text before the first '.' of each, with its string's case flag.
    const auto first = [](const JexString& s) {
        const char* text = s.Text();
        const char* dot = std::strchr(text, '.');
        JexString field = JexString::FromBytes(
            text, static_cast<int>(dot ? dot - text : static_cast<ptrdiff_t>(std::strlen(text))));
        field.SetCaseSensitive(s.CaseSensitive());
        return field;
    };
    return first(a).Compare(first(b)) != 0 ? 1 : 0;
}
