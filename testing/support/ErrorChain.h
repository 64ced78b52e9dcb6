// An error and its causes as tests compare them: code names or texts, outermost first.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "jexlink/core/JexException.h"

namespace tavro::testing {

// The code names ("Class::NAME") of an error and its causes, outermost first.
inline std::vector<std::string> ErrorChain(JexException& error) {
    std::vector<std::string> names;
    for (JexException* link = &error; link; link = link->Cause()) {
        JexString name;
        link->CodeName(name);
        names.push_back(name.Text());
    }
    return names;
}

// The texts of an error and its causes without their code names, outermost
// first.
inline std::vector<std::string> ErrorTexts(JexException& error) {
    std::vector<std::string> texts;
    for (JexException* link = &error; link; link = link->Cause())
        texts.emplace_back(link->FormattedText(0).Text());
    return texts;
}

// Whether a memory error stands in the error's chain (ENOMEM, or a
// compressor's NOMEMORY), found without allocating; the code names of the
// chain are appended to `names` while there is memory for them.
inline bool MemoryErrorInChain(JexException& error, std::string& names) {
    bool found = false;
    for (JexException* link = &error; link; link = link->Cause()) {
        if (auto* cause = dynamic_cast<JexErrno*>(link); cause && cause->Value() == ENOMEM)
            found = true;
        JexString name;
        link->CodeName(name);
        const std::string_view text = name.Text();
        if (text.ends_with("::NOMEMORY")) found = true;
        names.append(" ").append(text);
    }
    return found;
}

// How a call run under a memory bound ended, as the exit status of the
// child that ran it: 0 when it succeeded (status 0), 1 when it failed with
// a memory error in the chain, 2 when it failed otherwise. The chain's code
// names go into `said`.
inline int MemoryBoundOutcome(int status, JexException& error, std::string& said) {
    said = "status " + std::to_string(status) + ":";
    const bool memory = MemoryErrorInChain(error, said);
    return status == 0 ? 0 : memory ? 1 : 2;
}

}  // namespace tavro::testing
