// The protocol base: error state that travels inside net messages, with its whole cause chain.
#include "jexlink/transport/JexProtocol.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "jexlink/core/JexVBPrintF.h"

#define JEX_TEXT_CLASS JexProtocol
const JexTextRow JexProtocol::kTextTable[] = JEX_TEXT_TABLE(JEXPROTOCOL_TEXTS);
#undef JEX_TEXT_CLASS

namespace {

bool Present(const JexBuffer& item) { return item.Data() != nullptr; }

// The most a thread's scratch text keeps between errors encoded.
constexpr int kScratchKept = 4096;

// The item becomes the bytes of the text, present even when it is empty,
// written over the storage it has.
void PutText(JexBuffer& item, const char* text) {
    const size_t n = std::strlen(text);
    if (item.SetLengthForOverwrite(static_cast<int>(n))) std::memcpy(item.Data(), text, n);
}

// The error items of one object, without its cause; the caller holds the
// object's lock, so its arguments are read where they lie. With replace,
// an argument item the error does not carry is freed (one loaded before).
void LoadOne(JexException& error, JexNetMsg& msg, bool replace) {
    PutText(msg[JexProtocol::kItemCodeName], error.CodeName(error.Code()).Text());
    error.FormattedTextInto(msg[JexProtocol::kItemText], 0);
    const JexExcArgs& args = error.Args();
    for (int i = 1; i <= 9; ++i) {
        const int slot = JexProtocol::kItemFirstArg + i - 1;
        if (args[i].HoldsData())
            msg[slot] = args[i];
        else if (replace && msg.Present(slot))
            msg[slot].Free();
    }
}

// The error items of one level of a cause chain, as views into the bytes
// that carry them: a level is read where it lies, never copied out whole.
struct ItemView {
    const char* data = nullptr;  // null: the item is absent
    int length = 0;
};

struct ErrorLevel {
    ItemView name;
    ItemView text;
    ItemView args[9];
    ItemView cause;
};

ItemView ViewOf(const JexBuffer& item) { return {item.Data(), item.Data() ? item.Length() : 0}; }

ErrorLevel LevelOf(const JexNetMsg& msg) {
    ErrorLevel level;
    level.name = ViewOf(msg[JexProtocol::kItemCodeName]);
    level.text = ViewOf(msg[JexProtocol::kItemText]);
    for (int i = 0; i < 9; ++i) level.args[i] = ViewOf(msg[JexProtocol::kItemFirstArg + i]);
    level.cause = ViewOf(msg[JexProtocol::kItemCause]);
    return level;
}

// The error items of the message encoded in `bytes`, read as JexNetMsg
// decodes (a later item of the same slot wins; a truncated tail is
// ignored; the raw form carries no error).
ErrorLevel LevelOf(const char* bytes, int n) {
    ErrorLevel level;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    if (!b || n <= 0 || b[0] == JexNetMsg::kRawMark) return level;
    for (int pos = 1; n - pos >= 4;) {
        const int slot = b[pos];
        const int length = b[pos + 1] | (b[pos + 2] << 8) | (b[pos + 3] << 16);
        if (length > n - pos - 4) break;
        const ItemView item{bytes + pos + 4, length};
        if (slot == JexProtocol::kItemCodeName) level.name = item;
        if (slot == JexProtocol::kItemText) level.text = item;
        if (slot >= JexProtocol::kItemFirstArg && slot < JexProtocol::kItemFirstArg + 9)
            level.args[slot - JexProtocol::kItemFirstArg] = item;
        if (slot == JexProtocol::kItemCause) level.cause = item;
        pos += 4 + length;
    }
    return level;
}

// A peer's text as kept: at most `limit` bytes of it.
JexString KeptText(const ItemView& item, int limit) {
    if (!item.data || item.length <= 0) return JexString("");
    return JexString::FromBytes(item.data, std::min(item.length, limit));
}

// Sets one object's error from the items of one level, with the cause
// already rebuilt (or none).
int UnloadOne(JexException& target, const ErrorLevel& level, const char* label,
              JexException* cause) {
    JexExcArgs args(label);
    for (int i = 1; i <= 9; ++i) {
        const ItemView& arg = level.args[i - 1];
        if (arg.data)
            args[i] = JexBufferBase(arg.data, std::min(arg.length, JexProtocol::kMaxArgument));
    }
    const JexString name = KeptText(level.name, JexProtocol::kMaxCodeName);
    int code = name.Text()[0] ? target.CodeFromName(name.Text()) : JexException::kNoSuchName;
    // A row for the external message would leave the object without its text.
    if (code == JexException::kExternalMessage) code = JexException::kNoSuchName;
    if (code != JexException::kNoSuchName) return target.ExcSet(code, args, cause);

    JexString message(name.Text()[0] ? name.Text() : "******");
    if (level.text.data && level.text.length > 0) {
        message += ", ";
        message += JexLiteralTemplate(KeptText(level.text, JexProtocol::kMaxArgument));
    }
    target.SetExternalMessage(message);
    return target.ExcSet(JexException::kExternalMessage, args, cause);
}

}  // namespace

const JexBuffer* JexBuffer9::operator[](int index) const {
    if (index >= 1 && index <= 9) return &args_[index];
    std::fprintf(stderr, "JexBuffer9 index error: offending index=%d\n", index);
    return nullptr;
}

JexProtocol::JexProtocol() : JexException(kTextTable, "JexProtocol") {}

JexProtocol::JexProtocol(const JexTextRow* table, const char* className)
    : JexException(table, className) {}

JexProtocol::~JexProtocol() = default;

void JexProtocol::LoadException(JexNetMsg& msg) { LoadChain(msg, false); }

void JexProtocol::ReloadException(JexNetMsg& msg) { LoadChain(msg, true); }

void JexProtocol::EncodeCauses(JexBuffer& below) {
    // Innermost first: each cause's message is encoded into the item ':'
    // of the message one level up.
    std::vector<JexException*> chain;
    for (JexException* link = Cause(); link; link = link->Cause()) chain.push_back(link);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        auto level = std::make_unique<JexNetMsg>(kCauseType);
        LoadOne(**it, *level, false);
        if (Present(below)) (*level)[kItemCause] = below;
        // A level that cannot be framed leaves below without storage: the chain ends there.
        if (level->Encode(below) != JexNetMsg::kEncoded) below.Free();
    }
}

void JexProtocol::LoadChain(JexNetMsg& msg, bool replace) {
    JexMutexLock hold(Mutex());
    JexBuffer below;
    if (Cause()) EncodeCauses(below);
    LoadOne(*this, msg, replace);
    if (Present(below))
        msg[kItemCause].Swap(below);
    else if (replace && msg.Present(kItemCause))
        msg[kItemCause].Free();
}

namespace {

// One error item to encode: its slot and the bytes where they lie.
struct ErrorItem {
    int slot;
    const char* data;
    int length;
};

char* PutErrorItem(char* p, const ErrorItem& item) {
    const auto n = static_cast<uint32_t>(item.length);
    p[0] = static_cast<char>(item.slot);
    p[1] = static_cast<char>(n & 0xFF);
    p[2] = static_cast<char>((n >> 8) & 0xFF);
    p[3] = static_cast<char>((n >> 16) & 0xFF);
    if (n > 0) std::memcpy(p + 4, item.data, n);
    return p + 4 + n;
}

}  // namespace

int JexProtocol::AppendWithError(const JexNetMsg& msg, JexBuffer& out, int lead) {
    const int at = out.Length();
    if (lead < 0 || msg.NextItem(-1) <= kItemCause) return JexNetMsg::kRefused;
    JexMutexLock hold(Mutex());
    // The items ReloadException would load, each where it lies: the text
    // in the thread's scratch buffer, the arguments in the error's own.
    thread_local JexBuffer text;
    // The code name is read where it lies unless it has to be made.
    const char* nameText = nullptr;
    int nameLength = 0;
    JexString made;
    if (!CodeNameView(Code(), nameText, nameLength)) {
        made = CodeName(Code());
        nameText = made.Text();
        nameLength = static_cast<int>(std::strlen(nameText));
    }
    FormattedTextInto(text, 0);
    JexBuffer below;
    if (Cause()) EncodeCauses(below);
    ErrorItem items[12];
    int count = 0;
    items[count++] = {kItemCodeName, nameText, nameLength};
    if (text.Data()) items[count++] = {kItemText, text.Data(), text.Length()};
    const JexExcArgs& args = Args();
    for (int i = 1; i <= 9; ++i)
        if (args[i].HoldsData())
            items[count++] = {kItemFirstArg + i - 1, args[i].Data(), args[i].Length()};
    if (Present(below)) items[count++] = {kItemCause, below.Data(), below.Length()};
    int64_t errorBytes = 0;
    for (int k = 0; k < count; ++k) {
        if (items[k].length >= JexNetMsg::kItemLimit) return JexNetMsg::kRefused;
        errorBytes += 4 + items[k].length;
    }
    // The message is encoded behind room for the error items, its type byte
    // on the last byte of that room: in place where the storage has room
    // for it, else on its own and copied there. Nothing of out changes
    // before the message is encoded.
    const int64_t before = at + static_cast<int64_t>(lead) + errorBytes;
    if (before > 0x7fffffc0) return JexNetMsg::kRefused;
    const int64_t left = out.Data() ? out.AllocatedLength() - before : 0;
    char* const room = left > 1 ? out.Data() + before : nullptr;
    JexBuffer encoded;
    const int rc = msg.Encode(encoded, room, room ? static_cast<int>(left) : 0);
    if (rc != JexNetMsg::kEncoded) return rc;
    const int64_t total = encoded.Length();
    // The raw form (never written in the room) has no items to go beside.
    if (before + total > 0x7fffffc0 ||
        (encoded.Data() != room && encoded.Data()[0] != static_cast<char>(msg.Type())))
        return JexNetMsg::kRefused;
    const bool inPlace = encoded.Data() == room;
    if (!out.SetLengthForOverwrite(static_cast<int>(before + total))) return JexNetMsg::kNoMemory;
    char* const start = out.Data() + at + lead;
    if (!inPlace) std::memcpy(start + errorBytes, encoded.Data(), static_cast<size_t>(total));
    char* p = start;
    *p++ = static_cast<char>(msg.Type());
    for (int k = 0; k < count; ++k) p = PutErrorItem(p, items[k]);
    if (text.AllocatedLength() > kScratchKept) text.Free();
    return JexNetMsg::kEncoded;
}

int JexProtocol::UnloadException(const JexNetMsg& msg, const char* label) {
    // Find the levels of the chain first, no deeper than the limit. Each is
    // read inside the bytes of the one above it, so the whole chain costs
    // what the message already holds, whatever its depth.
    const ErrorLevel top = LevelOf(msg);
    std::vector<ErrorLevel> levels;
    ItemView next = top.cause;
    bool cut = false;
    while (next.data) {
        if (static_cast<int>(levels.size()) == kMaxCauseDepth) {
            cut = true;
            break;
        }
        levels.push_back(LevelOf(next.data, next.length));
        next = levels.back().cause;
    }

    // Then rebuild the causes from the innermost up; each level's cause is
    // copied into it, so one object of the level below is enough.
    std::unique_ptr<JexProtocol> cause;
    if (cut) {
        cause = std::make_unique<JexProtocol>();
        char text[160];
        std::snprintf(text, sizeof text,
                      "JexProtocol::CAUSEDEPTH, Error chain longer than %d causes: the rest "
                      "was not read",
                      kMaxCauseDepth);
        cause->SetExternalMessage(JexString(text));
        cause->ExcSet(kExternalMessage, JexExcArgs(label));
    }
    for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
        auto level = std::make_unique<JexProtocol>();
        UnloadOne(*level, *it, label, cause.get());
        cause = std::move(level);
    }
    return UnloadOne(*this, top, label, cause.get());
}

JexString& JexProtocol::DescribeMsg(JexString& out, const JexNetMsg& msg) {
    JexProtocol carrier;
    carrier.UnloadException(msg, nullptr);
    return carrier.Describe(out, 1);
}
