// The command-line interpreter: styles, tokenizer, item search, queries and usage text.
#include "jexlink/cli/JexPCLI.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "jexlink/cli/JexPCLITable.h"
#include "jexlink/core/JexTrace.h"
#include "jexlink/core/JexTraceSwitch.h"
#include "platform/base/Ascii.h"

#define JEX_TEXT_CLASS JexPCLI
const JexTextRow JexPCLI::kTextTable[] = JEX_TEXT_TABLE(JEXPCLI_TEXTS);
#undef JEX_TEXT_CLASS

// Maps each trace letter to one bit ('*' stands for all four), lets JexTraceBits combine the
// letters of the switch text under the plus/minus sign mode, then tests each bit into its own
// boolean flag.
JexPCLITraceFlags JexPCLIParseTraceSwitch(const char* value) {
    constexpr int kForbid = 1;
    constexpr int kTokens = 2;
    constexpr int kParse = 4;
    constexpr int kTable = 8;
    static constexpr JexTraceLetter kLetters[] = {
        {'f', kForbid},
        {'k', kTokens},
        {'p', kParse},
        {'t', kTable},
        {'*', kForbid | kTokens | kParse | kTable},
    };
    const int bits = JexTraceBits(value, kLetters, JexTraceSigns::kPlusMinus);
    JexPCLITraceFlags flags;
    flags.forbid = (bits & kForbid) != 0;
    flags.tokens = (bits & kTokens) != 0;
    flags.parse = (bits & kParse) != 0;
    flags.table = (bits & kTable) != 0;
    return flags;
}

// The function-local static reads JEXPCLI_TRACE only on the first call; every later call returns
// the same object, and because a non-const reference is returned, callers can change the flags at
// run time.
JexPCLITraceFlags& JexPCLITrace() {
    static JexPCLITraceFlags flags = JexPCLIParseTraceSwitch(std::getenv("JEXPCLI_TRACE"));
    return flags;
}

namespace {

// Reads the trace switches when the library loads.
const JexPCLITraceFlags& kTraceAtLoad = JexPCLITrace();

constexpr char kTokenSeparator = '\1';

// Byte length up to the first NUL, as an int, so it can be compared with the int counts used by
// the search routines.
int TextLength(const JexString& s) { return static_cast<int>(std::strlen(s.Text())); }

// Equal texts under the case rule: case-sensitive only when both carry the flag.
bool SameText(const JexString& a, const JexString& b) { return a.Compare(b) == 0; }

}  // namespace

// --- Construction -----------------------------------------------------------

JexPCLI::JexPCLI() : JexException(kTextTable, "JexPCLI"), tokens(kTokenSeparator), context("", 1) {
    (void)kTraceAtLoad;
    SetSuppress(1);
    // Starts in style 2: '/' switches, ':' before values, and case-insensitive matching.
    Style(2);
}

// Delegates to the default constructor first, so the style and token list are set before the table
// loads.
JexPCLI::JexPCLI(const JexString& table_name) : JexPCLI() { LoadTable(table_name); }

JexPCLI::JexPCLI(const char* table_name) : JexPCLI() { LoadTable(JexString(table_name)); }

JexPCLI::~JexPCLI() = default;

// Replaces any previously loaded table. A load failure becomes this object's error through Fail,
// carrying the table's own code, arguments and cause. When the 't' trace flag is on, the table (or
// a notice that none loaded) and the resulting status are written to stderr.
void JexPCLI::LoadTable(const JexString& name) {
    JexTrace trace(__FILE__, "JexPCLI()", __LINE__);
    table = std::make_unique<JexPCLITable>(name);
    if (table->Code() != 0) {
        Fail(table->Code(), table->Args(), table->Cause());
    }
    if (!JexPCLITrace().table) return;
    std::fputs(":t: ", stderr);
    if (Loaded())
        table->Dump(stderr);
    else
        std::fputs("*** No PCLI table loaded ***\n", stderr);
    JexString status;
    CodeName(status);
    std::fprintf(stderr, ":t: Table %s load status: %s\n", name.Text(), status.Text());
}

// True only when a table object exists and its load code is 0; the search, usage and
// forbidden-check routines test this before touching the table.
bool JexPCLI::Loaded() const { return table && table->Code() == 0; }

// Sets the delimiters and case rule as one set and returns the previous style, so a caller can
// restore it. Styles 0 and 2 differ only in the value delimiter ('=' or ':'). Style 3 uses spaces
// for both delimiters. Every other value, 1 included, gets '-' switches recognised only at a
// token's start and case-sensitive names.
int JexPCLI::Style(int ui) {
    const int previous = style;
    style = ui;
    // Every style lets the value delimiter split a word anywhere.
    value_delimiter_leading_only = 0;
    switch (ui) {
        case 0:
            switch_delimiter = '/';
            switch_delimiter_leading_only = 0;
            value_delimiter = '=';
            case_sensitive = 0;
            break;
        case 2:
            switch_delimiter = '/';
            switch_delimiter_leading_only = 0;
            value_delimiter = ':';
            case_sensitive = 0;
            break;
        case 3:
            switch_delimiter = ' ';
            switch_delimiter_leading_only = 1;
            value_delimiter = ' ';
            case_sensitive = 0;
            break;
        default:
            switch_delimiter = '-';
            switch_delimiter_leading_only = 1;
            value_delimiter = ' ';
            case_sensitive = 1;
            break;
    }
    return previous;
}

// Indexed by style number. A number above 3 behaves like style 1 in Style but is named "-unknown-"
// here.
const char* JexPCLI::StyleName(int ui) {
    static const char* const kNames[] = {"QVOS", "UNIX", "DOS", "VESK"};
    return ui >= 0 && ui <= 3 ? kNames[ui] : "-unknown-";
}

// --- Tokenizer and list routines --------------------------------------------

void JexPCLI::tokenize_line(const JexString& line) {
    const std::string text = line.Text();
    std::vector<std::string> out;
    std::string word;
    // 0 is between tokens, 1 is inside a plain word, and 2 is inside a quoted stretch. The quote
    // characters stay in the token text.
    int state = 0;
    const char sd = switch_delimiter;
    const char vd = value_delimiter;
    // Position text.size() is the end mark.
    for (size_t i = 0; i <= text.size(); ++i) {
        const bool end = i == text.size();
        const char c = end ? '\n' : text[i];
        if (state == 0) {
            if (end || platform::IsAsciiSpace(c)) continue;
            // A delimiter met between tokens always becomes a one-character token of its own,
            // whether or not it is leading-only.
            if (c == sd || c == vd) {
                out.emplace_back(1, c);
                continue;
            }
            word.assign(1, c);
            state = c == '"' ? 2 : 1;
        } else if (state == 1) {
            if (end || platform::IsAsciiSpace(c)) {
                out.push_back(word);
                state = 0;
            } else if ((c == sd && !switch_delimiter_leading_only) ||
                       (c == vd && !value_delimiter_leading_only)) {
                out.push_back(word);
                out.emplace_back(1, c);
                state = 0;
            } else {
                // A quote in mid-word opens a quoted stretch, so a"b c"d stays one token.
                if (c == '"') state = 2;
                word += c;
            }
        } else {
            // The text ended inside quotes. The tokens finished so far are stored (the open word
            // is dropped), and then the error is raised.
            if (end) {
                tokens.Clear();
                tokens.Grow(static_cast<int>(out.size()));
                for (size_t k = 0; k < out.size(); ++k)
                    tokens[static_cast<int>(k)] = out[k].c_str();
                Fail(UNBALANCED_QUOTES);
                return;
            }
            // A closing quote returns to word state. A doubled quote therefore closes and reopens,
            // and Value later collapses it to one.
            if (c == '"') state = 1;
            word += c;
        }
    }
    // The token list is emptied and refilled from the collected words, so no tokens from an
    // earlier line remain.
    tokens.Clear();
    tokens.Grow(static_cast<int>(out.size()));
    for (size_t k = 0; k < out.size(); ++k) tokens[static_cast<int>(k)] = out[k].c_str();
    if (!JexPCLITrace().tokens) return;
    std::fputs(":k: Tokenization of command line is:\n", stderr);
    for (size_t k = 0; k < out.size(); ++k)
        std::fprintf(stderr, "\t%3.3d: \"%s\"\n", static_cast<int>(k), out[k].c_str());
    std::fputs("\t-- no more tokens --\n", stderr);
}

// True when token is a non-empty prefix of name. The head takes the name's case flag, so the
// comparison follows the same case rule as SameText. For example, "out" against "OUTPUT" gives
// head "OUT", which matches unless both sides are case-sensitive.
int JexPCLI::is_abbreviation(const JexString& name, const JexString& token) {
    const int n = TextLength(token);
    if (n == 0 || n > TextLength(name)) return 0;
    JexString head = JexString::FromBytes(name.Text(), n);
    head.SetCaseSensitive(name.CaseSensitive());
    return head.Compare(token) == 0;
}

// Returns the index of an exact match, or of the only prefix match. It returns -2 when two prefix
// matches are seen and -1 when nothing matches. An exact match returns at once, but only if it
// comes before a second prefix match. In "load", "loop", "lo", the token "lo" yields -2 at "loop".
int JexPCLI::find_in_list(const JexString& token, JexFieldedString& list) {
    int remembered = -1;
    const int n = TextLength(token);
    for (int i = 0; i < list.Count(); ++i) {
        JexString option = list[i];
        option.SetCaseSensitive(token.CaseSensitive());
        if (!is_abbreviation(option, token)) continue;
        if (n == TextLength(option)) return i;
        if (remembered >= 0) return -2;
        remembered = i;
    }
    return remembered;
}

// --- Item search ------------------------------------------------------------

JexPCLIItem* JexPCLI::FindNamed(const JexString& token, JexPCLIItem* scope, int verbs, int hops) {
    // hops counts alias redirections, so an alias chain stops after kMaxSearchDepth steps.
    if (hops > kMaxSearchDepth || !Loaded()) return nullptr;
    JexString tok = token;
    tok.SetCaseSensitive(case_sensitive);
    const int n = TextLength(tok);
    // In verb mode the loop runs even with a null scope (then the top-level chain is searched),
    // and the break below limits it to one pass. In switch mode it climbs from scope through each
    // parent, and the nearest level with a match wins.
    for (JexPCLIItem* s = scope; verbs || s; s = s ? s->parent : nullptr) {
        JexPCLIItem* start = verbs ? (scope ? scope->child : table->first) : s->child;
        JexPCLIItem* found = nullptr;
        for (JexPCLIItem* it = start; it; it = it->next) {
            const int wanted = verbs ? Verb : Switch;
            if (it->category != wanted && it->category != Alias) continue;
            // A verb already given on the line cannot be matched again.
            if (verbs && it->given) continue;
            // The stored name's case flag is overwritten on each search, so a style change after
            // loading applies to the table's items.
            it->name.SetCaseSensitive(case_sensitive);
            if (!is_abbreviation(it->name, tok)) continue;
            if (n == TextLength(it->name)) {
                found = it;
                break;
            }
            // A second prefix match with no exact match yet makes the token ambiguous at this
            // level. The token is kept in context for the message.
            if (found) {
                context = token;
                Fail(AMBIGUOUS_ITEM,
                     JexExcArgs(verbs ? "find_verb()" : "find_up_path()", token.Text()));
                return nullptr;
            }
            found = it;
        }
        if (found) {
            if (found->category != Alias) return found;
            // An alias is resolved by searching its default_value from the same scope, one hop
            // deeper.
            return FindNamed(found->default_value, scope, verbs, hops + 1);
        }
        if (verbs) break;  // verbs are looked for in the scope alone
    }
    return nullptr;
}

JexPCLIItem* JexPCLI::find_verb(const JexString& token, JexPCLIItem* scope) {
    // oi is cleared so that a later query does not read an option index left by an earlier dotted
    // lookup.
    oi = 0;
    return FindNamed(token, scope, 1, 0);
}

JexPCLIItem* JexPCLI::find_switch(const JexString& token, JexPCLIItem* scope) {
    if (!scope) return nullptr;
    oi = 0;
    return FindNamed(token, scope, 0, 0);
}

// Returns the first Param in table order that is not yet given at this level, so positional values
// fill parameters one after another.
JexPCLIItem* JexPCLI::find_param(JexPCLIItem* scope) {
    if (!Loaded()) return nullptr;
    for (JexPCLIItem* it = scope ? scope->child : table->first; it; it = it->next)
        if (it->category == Param && !it->given) return it;
    return nullptr;
}

JexPCLIItem* JexPCLI::find_item(const char* name) {
    return find_item(JexString(name), nullptr, kWholeTableDepth, kQueryMask);
}

JexPCLIItem* JexPCLI::find_item(const JexString& name, JexPCLIItem* start, int depth, int mask) {
    return FindItemAt(name, start, depth, mask, 0);
}

// Resolves dotted internal names such as "a.b.c". The head "a" must equal an item's internal_name
// exactly, not as an abbreviation. The rest "b.c" is then resolved among that item's children with
// no further descent. If this chain has no match, each child chain is searched with the whole
// name, up to depth levels down.
JexPCLIItem* JexPCLI::FindItemAt(const JexString& name, JexPCLIItem* start, int depth, int mask,
                                 int level) {
    oi = 0;
    if (level > kMaxSearchDepth || !Loaded()) return nullptr;
    const std::string whole = name.Text();
    const size_t dot = whole.find('.');
    const std::string headText = whole.substr(0, dot);
    if (whole.empty() || headText.empty()) return nullptr;
    const std::string restText = dot == std::string::npos ? "" : whole.substr(dot + 1);
    int rest = 0;
    if (dot != std::string::npos) {
        rest = 1;
        // rest counts the components after the head: "a.b.c" gives rest 2, and "a.b" gives 1.
        for (char c : restText) rest += c == '.';
    }
    JexString head(headText.c_str(), case_sensitive);
    JexString restName(restText.c_str(), case_sensitive);
    // A change in the error code after a nested call means that call failed, and the search then
    // stops with nullptr.
    const int codeAtEntry = Code();

    JexPCLIItem* chain = start ? start : table->first;
    JexPCLIItem* result = nullptr;
    for (JexPCLIItem* it = chain; it && !result; it = it->next) {
        it->name.SetCaseSensitive(case_sensitive);
        it->internal_name.SetCaseSensitive(case_sensitive);
        const bool inMask =
            it->category >= 0 && it->category < 31 && ((mask >> it->category) & 1) != 0;
        const bool considered = rest > 0 || inMask;
        if (!considered || !SameText(it->internal_name, head)) continue;
        if (rest == 0) {
            result = it;
            break;
        }
        // For a one_of item, a single trailing component may name one of its options
        // (abbreviations allowed). Its 1-based index is left in oi for the caller.
        if (rest == 1 && it->one_of) {
            const int p = find_in_list(restName, it->options);
            if (p >= 0) {
                oi = p + 1;
                result = it;
                break;
            }
        }
        if (it->child) {
            JexPCLIItem* found = FindItemAt(restName, it->child, 0, mask, level + 1);
            if (found) return found;
            if (Code() != codeAtEntry) return nullptr;
        }
    }
    if (!result && depth > 0) {
        for (JexPCLIItem* it = chain; it && !result; it = it->next) {
            if (!it->child) continue;
            result = FindItemAt(name, it->child, depth - 1, mask, level + 1);
            if (!result && Code() != codeAtEntry) return nullptr;
        }
    }
    // An alias found here is resolved with the alias bit removed from the mask, so it cannot
    // resolve to another alias. The target is sought first under the same start and depth, then
    // across the whole table.
    if (result && result->category == Alias) {
        const int plain = mask & ~kAliasBit;
        JexPCLIItem* target = FindItemAt(result->default_value, start, depth, plain, level + 1);
        if (!target && Code() == codeAtEntry)
            target = FindItemAt(result->default_value, nullptr, kWholeTableDepth, plain, level + 1);
        return target;
    }
    return result;
}

// --- Queries ----------------------------------------------------------------

int JexPCLI::PresentFor(JexPCLIItem& item, const JexString& name, int32_t option) {
    // Without an option index, an item counts as present when it was given or is present by
    // default, and it is not negated.
    if (!item.one_of || option == 0)
        return (item.given || item.present_default) && !item.negated ? 1 : 0;
    // A given one_of item matches only when the option chosen on the line has this index.
    if (item.given) return item.oi == option ? 1 : 0;
    const std::string whole = name.Text();
    // For an ungiven one_of item, the last dotted component must equal the default text exactly,
    // so "fmt.cs" does not match a default of "csv", although "fmt.cs" would match a given "csv".
    // With no dot, npos + 1 wraps to 0 and the whole name is used.
    const std::string last = whole.substr(whole.rfind('.') + 1);
    JexString wanted(last.c_str(), case_sensitive);
    JexString def = item.default_value;
    def.SetCaseSensitive(case_sensitive);
    return SameText(def, wanted) ? 1 : 0;
}

// Unlike IsPresent, this neither clears the error nor reports an unknown name, so the forbidden
// checks can probe items without raising errors.
int JexPCLI::IsPresentQuiet(const JexString& name) {
    JexPCLIItem* item = find_item(name, nullptr, kWholeTableDepth, kQueryMask);
    if (!item) return 0;
    // oi here was set by the find_item call above.
    return PresentFor(*item, name, oi);
}

JexString JexPCLI::Value(const JexString& name) {
    ExcSet(OK);
    JexPCLIItem* item = find_item(name, nullptr, kWholeTableDepth, kQueryMask);
    if (!item) {
        Fail(NO_SUCH_ITEM, JexExcArgs("Value()", name.Text()));
        return JexString("");
    }
    // A value that was not given falls back to the table default unchanged.
    if (!item->given) return item->default_value;
    const std::string v = item->value.Text();
    // Only a value that is wrapped in quotes is unquoted. Inside it, each doubled quote becomes
    // one: "a ""b"" c" yields a "b" c.
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return item->value;
    const std::string inner = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < inner.size(); ++i) {
        out += inner[i];
        if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
    }
    return JexString(out.c_str());
}

int JexPCLI::IsPresent(const JexString& name) {
    ExcSet(OK);
    JexPCLIItem* item = find_item(name, nullptr, kWholeTableDepth, kQueryMask);
    if (!item) {
        Fail(NO_SUCH_ITEM, JexExcArgs("IsPresent()", name.Text()));
        return 0;
    }
    return PresentFor(*item, name, oi);
}

int JexPCLI::IsNegated(const JexString& name) {
    ExcSet(OK);
    JexPCLIItem* item = find_item(name, nullptr, kWholeTableDepth, kQueryMask);
    if (!item) {
        Fail(NO_SUCH_ITEM, JexExcArgs("IsNegated()", name.Text()));
        return 0;
    }
    return item->negated ? 1 : 0;
}

int JexPCLI::IsDefaulted(const JexString& name) {
    ExcSet(OK);
    JexPCLIItem* item = find_item(name, nullptr, kWholeTableDepth, kQueryMask);
    if (!item) {
        Fail(NO_SUCH_ITEM, JexExcArgs("IsDefaulted()", name.Text()));
        return 0;
    }
    // A default counts only while the item was neither given nor negated.
    return item->present_default && !item->given && !item->negated ? 1 : 0;
}

// --- Forbidden combinations -------------------------------------------------

void JexPCLI::ForbidParts(JexPCLIItem& f, JexString parts[6]) {
    // For a Forbid item, default_value holds the name of the second, "when" item. An empty one
    // means there is no second condition.
    const bool hasWhen = f.default_value.Text()[0] != 0;
    parts[0] = f.not_first ? "not using " : "using ";
    parts[1] = "";
    if (f.any_two) parts[1] = "any two of ";
    // one_of takes precedence over any_two when both are set. With a name "x" and a default "y",
    // the six parts read "using 'x' when using 'y'".
    if (f.one_of) parts[1] = "any one of ";
    if (f.any_two || f.one_of)
        parts[2] = f.options.Text();
    else
        parts[2] = ("'" + std::string(f.name.Text()) + "'").c_str();
    parts[3] = hasWhen ? " when " : "";
    parts[4] = !hasWhen ? "" : f.not_second ? "not using " : "using ";
    parts[5] = hasWhen ? ("'" + std::string(f.default_value.Text()) + "'").c_str() : "";
}

void JexPCLI::check_forbiddens(JexPCLIItem* start) {
    if (!Loaded()) return;
    JexPCLIItem* chain = start ? start : table->first;
    for (JexPCLIItem* f = chain; f; f = f->next) {
        if (f->category != Forbid) continue;
        bool firstCondition = false;
        // any_two needs at least two listed options present, and counting stops at two. one_of
        // needs any one of them. Otherwise the item's own name must be present.
        if (f->any_two) {
            int count = 0;
            for (int i = 0; i < f->options.Count() && count < 2; ++i)
                count += IsPresentQuiet(f->options[i]);
            firstCondition = count >= 2;
        } else if (f->one_of) {
            for (int i = 0; i < f->options.Count() && !firstCondition; ++i)
                firstCondition = IsPresentQuiet(f->options[i]) != 0;
        } else {
            firstCondition = IsPresentQuiet(f->name) != 0;
        }
        if (f->not_first) firstCondition = !firstCondition;
        bool secondCondition = true;
        // With no second item the second condition stays true, so the first condition alone
        // decides.
        if (f->default_value.Text()[0]) {
            secondCondition = IsPresentQuiet(f->default_value) != 0;
            if (f->not_second) secondCondition = !secondCondition;
        }
        if (!firstCondition || !secondCondition) continue;
        context = "Forbidden syntax";
        JexString parts[6];
        ForbidParts(*f, parts);
        // An item with help text reports just that text as SYNTAX_ERROR. Without help text, or
        // with the 'f' trace flag on, the full generated sentence is reported as SYNTAX_FORBIDDEN.
        const bool full = f->help_text.Text()[0] == 0 || JexPCLITrace().forbid;
        const int code = full ? SYNTAX_FORBIDDEN : SYNTAX_ERROR;
        const JexExcArgs args =
            full ? JexExcArgs("check_forbiddens()", parts[0].Text(), parts[1].Text(),
                              parts[2].Text(), parts[3].Text(), parts[4].Text(), parts[5].Text(),
                              f->help_text.Text())
                 : JexExcArgs("check_forbiddens()", f->help_text.Text());
        // The first violation is set directly, and any later one goes through ExcSetViaClone
        // instead.
        if (Code() == 0)
            ExcSet(code, args);
        else
            ExcSetViaClone(code, args);
    }
    // Only items given on the line have their subtrees checked, so a rule under an unused verb is
    // never tested.
    for (JexPCLIItem* it = chain; it; it = it->next)
        if (it->given && it->child) check_forbiddens(it->child);
}

// --- Parsing ----------------------------------------------------------------

int JexPCLI::AssignValue(JexPCLIItem& item, const JexString& text) {
    // A value for a free-form item is stored verbatim, and its option index is cleared.
    if (!item.one_of) {
        item.value = text;
        item.oi = 0;
        return OK;
    }
    JexString v = text;
    v.SetCaseSensitive(case_sensitive);
    const int p = find_in_list(v, item.options);
    if (p >= 0) {
        // The full option text is stored, not the abbreviation typed, together with its 1-based
        // index.
        item.value = item.options[p];
        item.oi = p + 1;
        return OK;
    }
    context = text;
    item.oi = 0;
    std::unique_ptr<JexPCLI> cause;
    // For an ambiguous abbreviation, a separate JexPCLI carries AMBIGUOUS_ITEM as the cause of the
    // NOT_ONE_OF error.
    if (p == -2) {
        cause = std::make_unique<JexPCLI>();
        cause->ExcSet(AMBIGUOUS_ITEM, JexExcArgs("Parse()", text.Text()));
    }
    return Fail(NOT_ONE_OF, JexExcArgs("Parse()", item.name.Text(), item.options.Text().Text()),
                cause.get());
}

int JexPCLI::Negation(JexPCLIItem*& found, const JexString& token, JexPCLIItem* scope, bool verbs) {
    found = nullptr;
    const char* t = token.Text();
    // A token beginning with "no" in any case is tried as a negation of the rest. For "n" or "",
    // t[1] or t[0] is the terminating NUL, so the test simply fails.
    if (platform::AsciiLower(t[0]) != 'n' || platform::AsciiLower(t[1]) != 'o') return OK;
    const JexString rest(t + 2, token.CaseSensitive());
    found = verbs ? find_verb(rest, scope) : find_switch(rest, scope);
    // When the rest matches nothing, found stays null and OK is returned. An error raised by the
    // search, such as an ambiguous name, is passed back.
    if (Code() != OK || !found) return Code();
    if (found->negatable) {
        found->negated = 1;
        return OK;
    }
    context = token;
    Fail(NOT_NEGATABLE, JexExcArgs(verbs ? "negchk verb" : "negchk switch", found->name.Text()));
    found = nullptr;
    return NOT_NEGATABLE;
}

// A null line is parsed as an empty one.
int JexPCLI::Parse(const char* line) { return Parse(JexString(line ? line : "")); }

int JexPCLI::Parse(int argc, const char* const* argv, const char* command, FILE* err) {
    std::string line = command ? command : "";
    // When command is given it replaces argv[0]; otherwise argv[0] is part of the line too. A null
    // entry becomes an empty argument.
    for (int i = command ? 1 : 0; argv && i < argc; ++i) {
        const char* arg = argv[i] ? argv[i] : "";
        line += ' ';
        bool space = false;
        for (const char* c = arg; *c && !space; ++c) space = platform::IsAsciiSpace(*c);
        // An argument containing whitespace is wrapped in quotes so that tokenize_line keeps it as
        // one token.
        if (space)
            line += '"' + std::string(arg) + '"';
        else
            line += arg;
    }
    const int code = Parse(JexString(line.c_str()));
    if (!err || code == OK) return code;
    // The usage may record an error of its own; the parse's error is the one reported.
    std::unique_ptr<JexException> parseError(CopyChain());
    JexFieldedString lines('\n');
    int n = 0;
    Usage(lines, nullptr, n, 0, 0);
    // The usage goes to stderr, and only the error description goes to err.
    for (int i = 0; i < lines.Count(); ++i) std::fprintf(stderr, "%s\n", lines[i].Text());
    ExcSet(parseError->Code(), parseError->Args(), parseError->Cause());
    std::fprintf(err, "%s\n", Describe(1).Text());
    std::fflush(stderr);
    std::fflush(err);
    return Code();
}

int JexPCLI::Parse(int argc, const char* const* argv, FILE* err) {
    return Parse(argc, argv, nullptr, err);
}

// --- Table display and usage ------------------------------------------------

void JexPCLI::ShowTable(FILE* out) {
    if (!Loaded()) {
        std::fputs("*** No PCLI table loaded ***\n", out);
        Fail(TABLE_NOT_LOADED);
        return;
    }
    table->Dump(out);
}

JexFieldedString JexPCLI::Wrap(const JexString& text, int width) {
    JexFieldedString pieces('\n');
    if (width < 1) width = 1;
    // A break is sought only in the last quarter of the width. At width 40 the minimum is 30,
    // positions 39 down to 31 are tested for whitespace, and the cut falls just after the first
    // one found. If none is found, the text is cut hard at 40. Each cut takes at least one
    // character, so the loop always ends.
    const int minimum = 3 * width / 4;
    std::string rest = text.Text();
    int count = 0;
    const auto trim = [](std::string s) {
        const size_t b = s.find_first_not_of(" \t\n\r\f\v");
        if (b == std::string::npos) return std::string();
        const size_t e = s.find_last_not_of(" \t\n\r\f\v");
        return s.substr(b, e - b + 1);
    };
    while (!rest.empty()) {
        std::string piece;
        if (static_cast<int>(rest.size()) < width) {
            piece = rest;
            rest.clear();
        } else {
            int cut = width;  // after position width - 1
            for (int p = width - 1; p > minimum; --p) {
                if (platform::IsAsciiSpace(rest[static_cast<size_t>(p)])) {
                    cut = p + 1;
                    break;
                }
            }
            piece = rest.substr(0, static_cast<size_t>(cut));
            rest = rest.substr(static_cast<size_t>(cut));
        }
        // Each piece and the remainder are trimmed, so breaks never leave leading or trailing
        // blanks.
        pieces[count++] = trim(piece).c_str();
        rest = trim(rest);
    }
    return pieces;
}

// Writes one item's usage into lines from index n, advancing n past each finished line. line()
// grows the vector on demand. column tracks the printed width so that help text can start at
// kHelpColumn. It returns false only for an unknown category.
bool JexPCLI::DescribeItem(std::vector<std::string>& lines, JexPCLIItem& item, int& n) {
    const int indent = 2 * item.level + 2;
    int column = indent;
    const auto line = [&]() -> std::string& {
        if (lines.size() <= static_cast<size_t>(n)) lines.resize(static_cast<size_t>(n) + 1);
        return lines[static_cast<size_t>(n)];
    };
    const auto append = [&](const std::string& s) { line() += s; };
    const auto close = [&] { ++n; };
    // Each top-level verb is preceded by a blank line.
    if (item.category == Verb && item.level == 1) {
        line().clear();
        close();
    }
    std::string pad;
    for (int i = 0; i <= item.level; ++i) pad += "  ";
    append(pad);
    const std::string name = item.name.Text();
    const std::string def = item.default_value.Text();
    const bool hasHelp = item.help_text.Text()[0] != 0;
    switch (item.category) {
        case Verb:
            append(name);
            column += static_cast<int>(name.size());
            break;
        case Param:
            append("{" + name + "}");
            column += static_cast<int>(name.size()) + 2;
            break;
        case Switch:
            append(std::string(1, switch_delimiter) + name);
            column += static_cast<int>(name.size()) + 1;
            // A value-taking switch shows the value delimiter, then either "{value}" or its
            // default in brackets. The column counts that delimiter as well.
            if (item.takes_value) {
                append(std::string(1, value_delimiter));
                if (def.empty()) {
                    append("{value}");
                    column += 8;
                } else {
                    append("[" + def + "]");
                    column += static_cast<int>(def.size()) + 3;
                }
            }
            break;
        case Forbid:
            if (!hasHelp) {
                JexString parts[6];
                ForbidParts(item, parts);
                std::string text = "Forbidden: ";
                for (const JexString& p : parts) text += p.Text();
                JexFieldedString wrapped = Wrap(JexString(text.c_str()), kLineWidth - indent);
                for (int i = 0; i < wrapped.Count(); ++i) {
                    // Continuation lines of a forbidden rule are indented one space past the
                    // item's indent.
                    if (i) append(std::string(static_cast<size_t>(indent + 1), ' '));
                    append(wrapped[i].Text());
                    close();
                }
            } else {
                append("Restriction:");
                column += 13;
                while (column < kHelpColumn - kHelpGap) {
                    append(" ");
                    ++column;
                }
                append(" ");
            }
            break;
        case Alias:
            append("  Alias '" + name + "' means the same as '" + def + "'");
            close();
            break;
        default: Fail(INTERNAL_PARSER_ERROR, JexExcArgs("Usage()")); return false;
    }
    if (!hasHelp) {
        close();
        return true;
    }
    // An alias's own line is already closed, so any help text it has is not shown.
    if (item.category == Alias) return true;
    // When the item text leaves no room, the help starts on a fresh line padded to kHelpColumn.
    // Otherwise a dot leader fills the gap up to kHelpColumn minus kHelpGap.
    if (column + 2 > kHelpColumn) {
        close();
        append(std::string(kHelpColumn, ' '));
    } else {
        append(" " + std::string(static_cast<size_t>(kHelpColumn - kHelpGap - column), '.') + " ");
    }
    std::string text = item.help_text.Text();
    if (item.one_of) text += " (choose one of " + std::string(item.options.Text().Text()) + ")";
    JexFieldedString wrapped = Wrap(JexString(text.c_str()), kLineWidth - kHelpColumn);
    for (int i = 0; i < wrapped.Count(); ++i) {
        if (i) append(std::string(kHelpColumn + 1, ' '));
        append(wrapped[i].Text());
        close();
    }
    return true;
}

// Existing lines are copied in and new lines are written from index n onward. The "Usage:" header
// is added only when starting from the table's top, and a negative n is treated as 0.
void JexPCLI::Usage(JexFieldedString& lines, JexPCLIItem* item, int& n, int stop, int quiet) {
    if (n < 0) n = 0;
    // The lines are built in a vector and handed over at once: a list that
    // grows one field at a time would cost quadratic time on a large table.
    std::vector<std::string> work(static_cast<size_t>(lines.Count()));
    for (int i = 0; i < lines.Count(); ++i) work[static_cast<size_t>(i)] = lines[i].Text();
    if (!Loaded()) {
        if (work.size() <= static_cast<size_t>(n)) work.resize(static_cast<size_t>(n) + 1);
        // Without a table the notice is written at n, but n is not advanced.
        work[static_cast<size_t>(n)] = "*** No PCLI table loaded ***\n";
        Fail(TABLE_NOT_LOADED);
    } else {
        if (!item) {
            work.resize(std::max(work.size(), static_cast<size_t>(n) + 2));
            work[static_cast<size_t>(n++)] = "Usage:";
            work[static_cast<size_t>(n++)] = "------";
            item = table->first;
        }
        UsageLines(work, item, n, stop, quiet);
    }
    lines.Grow(static_cast<int>(work.size()));
    for (size_t i = 0; i < work.size(); ++i) lines[static_cast<int>(i)] = work[i].c_str();
}

void JexPCLI::UsageLines(std::vector<std::string>& lines, JexPCLIItem* item, int& n, int stop,
                         int quiet) {
    // Hidden items and their subtrees are skipped. quiet suppresses descriptions but still walks
    // children, passing quiet down. A false return from DescribeItem ends only this chain, and the
    // caller's walk goes on.
    for (JexPCLIItem* it = item; it; it = it->next) {
        if (!it->hidden && !quiet && !DescribeItem(lines, *it, n)) return;
        if (!it->hidden && it->child) UsageLines(lines, it->child, n, stop, quiet);
        // Once the next sibling sits at level stop, every later item in this chain, and its
        // subtree, is walked quietly.
        if (it->next && it->next->level == stop) quiet = 1;
    }
}

void JexPCLI::Usage(FILE* out, JexPCLIItem* item, int& n, int stop, int quiet) {
    JexFieldedString lines('\n');
    // The fresh list holds only empty placeholders below n, so printing starts at the caller's n.
    const int from = n;
    Usage(lines, item, n, stop, quiet);
    for (int i = from; i < lines.Count(); ++i) std::fprintf(out, "%s\n", lines[i].Text());
}
