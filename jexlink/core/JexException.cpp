// The exception base: error state with codes, arguments, causes and handlers, and text tables.
#include "jexlink/core/JexException.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "jexlink/core/JexTraceSwitch.h"
#include "jexlink/core/JexVBPrintF.h"
#include "platform/winbase.h"

namespace {

// JEXEXCEPTION_TRACE, read at the first construction: "a" traces every
// ExcSet, "d" puts the location in front of every formatted message.
bool traceSets = false;
bool traceLocations = false;

constexpr int kTraceSets = 1;
constexpr int kTraceLocations = 2;
constexpr JexTraceLetter kTraceLetters[] = {{'a', kTraceSets}, {'d', kTraceLocations}};

// call_once lets the first constructing thread read the variable while any other waits for it;
// later changes of JEXEXCEPTION_TRACE, even after JexReadEnvironmentAgain, are not seen by this
// process.
void ReadTraceSwitch() {
    static std::once_flag once;
    std::call_once(once, [] {
        const int bits = JexReadTraceSwitch("JEXEXCEPTION_TRACE", kTraceLetters);
        traceSets = (bits & kTraceSets) != 0;
        traceLocations = (bits & kTraceLocations) != 0;
    });
}

// snprintf cuts anything past 127 bytes. Callers pass the class name as %1.64s, so "Unknown ", 64
// name bytes, " exception value: " and at most 20 digits still fit whole.
JexString Printf(const char* format, const char* text, long long value) {
    char out[128];
    std::snprintf(out, sizeof out, format, text, value);
    return JexString(out);
}

// The table of an object made with a null table, as JexErrno, JexQvosError and JexWsaError are:
// only the reserved codes -1 and -3 have rows, and the -2 row ends Row's search.
constexpr JexTextRow kReservedOnly[] = {
    {-1, "JexException::EXC_EXTERNAL_MESSAGE", "Your message here"},
    {-3, "JexException::EXC_INFINITE_LOOP", "Infinite exception loop detected"},
    {-2, "JexException::EXC_END_OF_TEXT_TABLE", nullptr},
};

}  // namespace

// --- JexExcArgs -------------------------------------------------------------

JexExcArgs::JexExcArgs(const char* location) {
    if (location) {
        JexBuffer text(location);
        args_[0].Swap(text);
    }
}

// The arguments are taken by value, so that each one made from a text or a
// number on the call is made once and its storage moves in.
JexExcArgs::JexExcArgs(const char* location, JexExcArg a1, JexExcArg a2, JexExcArg a3, JexExcArg a4,
                       JexExcArg a5, JexExcArg a6, JexExcArg a7, JexExcArg a8, JexExcArg a9) {
    if (location) {
        JexBuffer text(location);
        args_[0].Swap(text);
    }
    // The nine parameters are gathered so they can be walked by index. Parameter i goes to
    // argument i+1, since 0 is the location, and one without data (a default {} or a null) leaves
    // its argument empty.
    JexExcArg* given[] = {&a1, &a2, &a3, &a4, &a5, &a6, &a7, &a8, &a9};
    for (int i = 0; i < 9; ++i)
        if (given[i]->Data()) args_[i + 1].Swap(*given[i]);
}

// Borrow lends argument 0 the literal's own bytes, which static storage keeps; the const_cast only
// meets Borrow's parameter type.
JexExcArgs::JexExcArgs(StaticText, const char* location) {
    if (location)
        args_[0].Borrow(const_cast<char*>(location), static_cast<int>(std::strlen(location)));
}

// store_ starts null here, so the copy shares no storage of Reserve with other.
JexExcArgs::JexExcArgs(const JexExcArgs& other) {
    for (int i = 0; i < kCount; ++i) args_[i] = other.args_[i];
}

JexExcArgs& JexExcArgs::operator=(const JexExcArgs& other) {
    // Without this check an argument lent on both sides would be freed below before being assigned
    // from itself, losing its bytes.
    if (this == &other) return *this;
    for (int i = 0; i < kCount; ++i) {
        // A lent argument takes the other's bytes into storage of its own,
        // without first copying the bytes it is lent.
        if (args_[i].Lent()) args_[i].Free();
        args_[i] = other.args_[i];
    }
    // DropStore frees the old storage of Reserve unless some argument still lies in it.
    DropStore();
    return *this;
}

JexExcArgs::~JexExcArgs() { std::free(store_); }

// The size is read with memcpy from the first bytes of the storage. A lent argument counts when
// its data pointer lies in [store, store + size): with storage at 0x1000 of size 14, 0x1000 to
// 0x100d count and 0x100e does not.
bool JexExcArgs::InStore(const JexBuffer& arg) const {
    if (!store_ || !arg.Lent()) return false;
    int size = 0;
    std::memcpy(&size, store_, sizeof size);
    const auto p = reinterpret_cast<uintptr_t>(arg.data);
    const auto s = reinterpret_cast<uintptr_t>(store_);
    return p >= s && p < s + static_cast<uintptr_t>(size);
}

// One argument still lent a stretch of the storage keeps all of it.
void JexExcArgs::DropStore() {
    for (const JexBuffer& arg : args_)
        if (InStore(arg)) return;
    std::free(store_);
    store_ = nullptr;
}

bool JexExcArgs::Reserve(const int (&lengths)[kCount]) {
    // Arguments still lent from storage made before keep their bytes.
    for (JexBuffer& arg : args_)
        if (InStore(arg) && !arg.Own()) arg.Free();
    DropStore();
    // The sum starts at the int that holds the size and adds each present argument's bytes plus
    // its NUL. With lengths 3 and 5 for arguments 1 and 2 and -1 for the rest: 4 + 4 + 6 = 14
    // bytes for a four-byte int. lengths[0] is never read.
    int64_t total = sizeof(int);
    for (int i = 1; i < kCount; ++i)
        if (lengths[i] >= 0) total += static_cast<int64_t>(lengths[i]) + 1;
    // With no argument present nothing is allocated, store_ stays null, and that counts as
    // success.
    if (total == sizeof(int)) return true;
    // The sum is kept in 64 bits, so lengths near INT_MAX are refused here instead of wrapping the
    // int that stores the size.
    if (total > INT_MAX) return false;
    auto* store = static_cast<char*>(std::malloc(static_cast<size_t>(total)));
    if (!store) return false;
    const int size = static_cast<int>(total);
    std::memcpy(store, &size, sizeof size);
    store_ = store;
    char* p = store + sizeof(int);
    for (int i = 1; i < kCount; ++i) {
        if (lengths[i] < 0) continue;
        // The NUL lies past the stretch the caller fills, so the argument ends as a C text once
        // its bytes are written.
        p[lengths[i]] = '\0';
        args_[i].Borrow(p, lengths[i]);
        // The next stretch begins after this one's NUL: in the example above, argument 2 begins 4
        // bytes after argument 1.
        p += lengths[i] + 1;
    }
    return true;
}

void JexExcArgs::Swap(JexExcArgs& other) noexcept {
    for (int i = 0; i < kCount; ++i) {
        JexBuffer& a = args_[i];
        JexBuffer& b = other.args_[i];
        if (!a.data && !b.data) continue;
        // Lent bytes go with their argument (the storage they lie in goes
        // with it below, or is static); bytes kept inside an object cannot.
        if (a.Small() || b.Small()) {
            // A small buffer's bytes lie inside the object, so its data pointer cannot change
            // hands; JexBuffer's own Swap is used instead.
            a.Swap(b);
            continue;
        }
        // Otherwise the three fields are exchanged as they stand, so a lent argument keeps
        // pointing at the same bytes.
        std::swap(a.data, b.data);
        std::swap(a.allocated_length, b.allocated_length);
        std::swap(a.used_length, b.used_length);
    }
    // The storage of Reserve follows its lent arguments into the other set, so InStore and
    // DropStore still find them there.
    std::swap(store_, other.store_);
}

void JexExcArgs::Clear() {
    for (JexBuffer& arg : args_) arg.Free();
    std::free(store_);
    store_ = nullptr;
}

bool JexExcArgs::Empty() const {
    for (const JexBuffer& arg : args_)
        if (arg.Data()) return false;
    return true;
}

// --- JexException -----------------------------------------------------------

JexException::JexException(const JexTextRow* table, const char* className)
    : table_(table ? table : kReservedOnly) {
    const char* name = className ? className : "";
    // A name of up to 31 bytes, such as the 8 of "JexErrno", is copied in place with its NUL; a
    // longer one goes into longClassName_, which ClassText then prefers.
    if (const size_t length = std::strlen(name); length < sizeof className_)
        std::memcpy(className_, name, length + 1);
    else
        longClassName_ = name;
    ReadTraceSwitch();
}

JexException::~JexException() {
    // A handler record on some caller's stack still names this object, and its PopHandler would
    // write suppress_ and handlerHead_ into freed memory. So the process stops here, after naming
    // the object, its newest handler and its class.
    if (handlerHead_) {
        std::fprintf(stderr,
                     "\n\n*******\nDANGER!  JexException object is being destroyed with an\n"
                     "         outstanding handler:\n"
                     "             Object address = %p\n"
                     "             Handler        = %p\n"
                     "             Class name     = %s\n\n*******\n",
                     static_cast<void*>(this), reinterpret_cast<void*>(handlerHead_->handler),
                     ClassText());
        std::fprintf(stderr, "Assertion failed: handler_head == NULL\n");
        std::fflush(stderr);
        std::abort();
    }
    // No other thread may use an object that is being destroyed: its chain
    // goes without taking its lock.
    DeleteChain(cause_);
}

// A linear scan that stops at the -2 row, which the table must have; asking for -2 itself also
// gives null, so the terminator is never returned as a row.
const JexTextRow* JexException::Row(int code) const {
    for (const JexTextRow* row = table_;; ++row) {
        if (row->code == code) return row->code == kEndOfTable ? nullptr : row;
        if (row->code == kEndOfTable) return nullptr;
    }
}

void JexException::PushHandler(JexExcHandlerRecord& record, JexException* object,
                               JexExcHandler handler, void* context) {
    // Records form a stack on the object, newest first, which is the order Raise consults them in.
    // They must be popped in reverse order of pushing, since PopHandler sets the head to the
    // record's next.
    record.next = object->handlerHead_;
    record.handler = handler;
    record.savedSuppress = object->suppress_;
    record.context = context;
    record.object = object;
    // The suppress flag is cleared while the handler is registered, so an error raised meanwhile
    // reaches it even on a suppressed object; PopHandler puts the saved flag back. Neither takes
    // the mutex.
    object->suppress_ = 0;
    object->handlerHead_ = &record;
}

void JexException::PopHandler(JexExcHandlerRecord& record) {
    JexException* object = record.object;
    // A record never pushed, or already popped, has a null object, so a second pop does nothing.
    if (!object) return;
    object->suppress_ = record.savedSuppress;
    object->handlerHead_ = record.next;
    record.object = nullptr;
}

JexException* JexException::CopyOfCause(JexException* cause) {
    // The walk starts at the cause's first link, not the cause itself, since the cause may be this
    // object. Finding this object further down means its chain would reach itself: the error -3 is
    // recorded and raised, and the process aborts if Raise returns.
    for (JexException* link = cause ? cause->cause_ : nullptr; link; link = link->cause_) {
        if (link != this) continue;
        ExcSet(kInfiniteLoop, JexExcArgs("JexException::ExcSet ()"));
        Raise();
        std::abort();
    }
    // The copy is made before Record deletes this object's old chain, which the cause may be or
    // belong to.
    return cause ? cause->CopyChain() : nullptr;
}

int JexException::Record(int code, JexException* copy) {
    // cause_ is cleared before the old chain goes, so nothing reached from this object points into
    // links being deleted.
    code_ = code;
    JexException* old = cause_;
    cause_ = nullptr;
    DeleteChain(old);  // under the lock ExcSet holds
    cause_ = copy;
    // Trace 'a' prints the full description, names included, at every recorded error, whether or
    // not it is later raised.
    if (traceSets) {
        const JexString described = Describe(1);
        std::fprintf(stderr,
                     "\n---- JexException Trace (%s) -----------------\n%s\n"
                     "----------------------- (%s) -----------------\n\n",
                     ClassText(), described.Text(), ClassText());
    }
    return code;
}

const JexExcArgs& JexException::Args() const {
    static const JexExcArgs none;
    return args_ ? *args_ : none;
}

JexExcArgs* JexException::OwnArgs() {
    // With nothrow, a failed allocation leaves the pointer null, and the next call tries again.
    if (!args_) args_.reset(new (std::nothrow) JexExcArgs);
    return args_.get();
}

// Without room for them an error is recorded without its arguments.
void JexException::SetArgs(const JexExcArgs& args) {
    // No set is made for empty arguments on an object without one. An existing set is overwritten
    // even by empty ones, so an old error's arguments do not outlive it.
    if (args_ || !args.Empty())
        if (JexExcArgs* own = OwnArgs()) *own = args;
}

void JexException::SwapArgs(JexExcArgs& args) {
    // The caller's set is exchanged, not copied, and comes back holding what the object held
    // before.
    if (args_ || !args.Empty())
        if (JexExcArgs* own = OwnArgs()) own->Swap(args);
}

int JexException::ExcSet(int code, const JexExcArgs& args, JexException* cause) {
    JexMutexLock hold(mutex_);
    JexException* copy = CopyOfCause(cause);
    // args may be this object's own (each buffer's assignment to itself
    // keeps it) or those of an object of the chain: copied before the old
    // chain goes.
    SetArgs(args);
    return Record(code, copy);
}

int JexException::ExcSet(int code, JexExcArgs&& args, JexException* cause) {
    JexMutexLock hold(mutex_);
    JexException* copy = CopyOfCause(cause);
    SwapArgs(args);
    return Record(code, copy);
}

// There is no loop check and no copy: the given chain becomes the cause chain itself, and this
// object deletes it later.
int JexException::ExcSetTaking(int code, JexExcArgs&& args, std::unique_ptr<JexException> chain) {
    JexMutexLock hold(mutex_);
    SwapArgs(args);
    return Record(code, chain.release());
}

int JexException::ExcRaise(int code, const JexExcArgs& args, JexException* cause) {
    // One hold covers both steps, so another thread cannot record a different error between
    // recording and raising.
    JexMutexLock hold(mutex_);
    ExcSet(code, args, cause);
    return Raise();
}

int JexException::ExcRaise(int code, JexExcArgs&& args, JexException* cause) {
    JexMutexLock hold(mutex_);
    ExcSet(code, std::move(args), cause);
    return Raise();
}

int JexException::Fail(int code, const JexExcArgs& args, JexException* cause) {
    // Raise's answer is dropped: the caller gets the code whether a handler took the error or the
    // flag suppressed it.
    ExcRaise(code, args, cause);
    return code;
}

int JexException::Fail(int code, JexExcArgs&& args, JexException* cause) {
    ExcRaise(code, std::move(args), cause);
    return code;
}

int JexException::Raise() {
    JexMutexLock hold(mutex_);
    // A suppressed error stays recorded, and Raise returns 0 as if a handler had taken it.
    if (suppress_) return 0;
    for (JexExcHandlerRecord* record = handlerHead_; record; record = record->next)
        if (record->handler(this, record->context) == 0) return 0;
    // When no handler answers 0, the virtual DefaultHandler runs, which in this class prints the
    // error and ends the process.
    return DefaultHandler(this, nullptr);
}

void JexException::ExcSetViaClone(int code, const JexExcArgs& args, JexException* cause) {
    JexMutexLock hold(mutex_);
    // The clone takes the error and is then copied, with the cause chain that error gave it, onto
    // the end of this object's chain. The clone itself is deleted when the scope ends.
    const std::unique_ptr<JexException> clone(Clone());
    clone->ExcSet(code, args, cause);
    AppendCause(*clone);
}

void JexException::ExcSetText(const char* text, const JexExcArgs& args, JexException* cause) {
    JexMutexLock hold(mutex_);
    const std::unique_ptr<JexException> clone(Clone());
    clone->ExcSet(kExternalMessage, args, cause);
    // The text is set after ExcSet, so it is in place when AppendCause copies the clone.
    clone->externalMessage_ = text;
    AppendCause(*clone);
}

void JexException::ExcSetFrom(JexException& other) {
    JexMutexLock hold(mutex_);
    // The current error is copied, chain included, only when there is one (code not 0); it becomes
    // the tail of the new chain.
    JexException* previous = code_ != 0 ? CopyChain() : nullptr;
    JexException* chain = nullptr;
    int code;
    JexExcArgs args;
    JexString message;
    {
        // The other object's state is read into locals under its lock, so this object is updated
        // from one consistent reading.
        JexMutexLock holdOther(other.mutex_);
        chain = other.cause_ ? other.cause_->CopyChain() : nullptr;
        code = other.code_;
        args = other.Args();
        message = other.externalMessage_;
        message.SetCaseSensitive(other.externalMessage_.CaseSensitive());
    }
    code_ = code;
    SwapArgs(args);
    // The message is taken only for code -1, where it is the error text; otherwise this object's
    // external message stays.
    if (code == kExternalMessage) {
        externalMessage_ = message;
        externalMessage_.SetCaseSensitive(message.CaseSensitive());
    }
    DeleteCause();
    cause_ = chain;
    if (!previous) return;
    // For example, if other holds A with cause B and this object holds C with cause D, afterwards
    // this object holds A with the chain B, C, D (all copies).
    JexException** end = &cause_;
    while (*end) end = &(*end)->cause_;
    *end = previous;
}

void JexException::AppendCause(JexException& other) {
    JexMutexLock hold(mutex_);
    // CopyChain copies the other object itself first, then each of its causes.
    JexException* copy = other.CopyChain();
    JexException** end = &cause_;
    while (*end) end = &(*end)->cause_;
    *end = copy;
}

JexException* JexException::CopyChain() {
    JexMutexLock hold(mutex_);
    // Iterative, so that a long chain does not use deep recursion.
    JexException* head = nullptr;
    JexException** tail = &head;
    for (JexException* from = this; from; from = from->cause_) {
        // Each link is locked only while it is being copied.
        JexMutexLock holdFrom(from->mutex_);
        JexException* copy = from->Clone();
        // These fields are set after Clone, overwriting any error a subclass constructor records
        // on the clone, as JexErrno's does.
        copy->code_ = from->code_;
        copy->SetArgs(from->Args());
        copy->externalMessage_ = from->externalMessage_;
        copy->externalMessage_.SetCaseSensitive(from->externalMessage_.CaseSensitive());
        // The copy is this thread's alone until it is returned.
        DeleteChain(copy->cause_);
        copy->cause_ = nullptr;
        *tail = copy;
        tail = &copy->cause_;
    }
    return head;
}

void JexException::DeleteCause() {
    JexMutexLock hold(mutex_);
    JexException* link = cause_;
    cause_ = nullptr;
    DeleteChain(link);
}

void JexException::DeleteChain(JexException* link) {
    // Each link is cut off before it goes, so that its destructor has no
    // chain of its own to delete.
    while (link) {
        JexException* next = link->cause_;
        link->cause_ = nullptr;
        delete link;
        link = next;
    }
}

void JexException::SetExternalMessage(const JexString& message) {
    JexMutexLock hold(mutex_);
    externalMessage_ = message;
    externalMessage_.SetCaseSensitive(message.CaseSensitive());
}

JexException* JexException::Clone() { return new JexException(table_, ClassText()); }

JexString JexException::Text(int code) {
    JexMutexLock hold(mutex_);
    // For -1 the text is what follows the message's first comma, with leading blanks skipped:
    // "Net::DOWN, link lost" gives "link lost", and a message with no comma gives "". The object's
    // code decides this, not the code asked for.
    if (code_ == kExternalMessage) {
        const char* message = externalMessage_.Text();
        const char* comma = std::strchr(message, ',');
        if (!comma) return JexString("");
        ++comma;
        while (*comma == ' ' || *comma == '\t' || *comma == '\n' || *comma == '\r') ++comma;
        return JexString(comma);
    }
    if (const JexTextRow* row = Row(code)) return JexString(row->text);
    return Printf("Unknown %1.64s exception value: %lld", ClassText(), code);
}

bool JexException::CodeNameView(int code, const char*& text, int& length) const {
    // For -1 the name is the message up to its first comma, or all of it if there is none:
    // "Net::DOWN, link lost" gives a 9-byte view. The view is not NUL-terminated, hence the
    // length.
    if (code_ == kExternalMessage) {
        text = externalMessage_.Text();
        const char* comma = std::strchr(text, ',');
        length = static_cast<int>(comma ? comma - text : static_cast<ptrdiff_t>(std::strlen(text)));
        return true;
    }
    const JexTextRow* row = Row(code);
    if (!row) return false;
    text = row->name;
    length = static_cast<int>(std::strlen(text));
    return true;
}

JexString JexException::CodeName(int code) {
    JexMutexLock hold(mutex_);
    const char* text = nullptr;
    int length = 0;
    if (CodeNameView(code, text, length)) return JexString::FromBytes(text, length);
    // A code without a row is named by class and number, such as "JexFoo::42".
    return Printf("%1.64s::%lld", ClassText(), code);
}

JexString& JexException::Text(JexString& out) {
    JexMutexLock hold(mutex_);
    out = Text(code_);
    return out;
}

JexString& JexException::CodeName(JexString& out) {
    JexMutexLock hold(mutex_);
    out = CodeName(code_);
    return out;
}

int JexException::CodeFromName(const char* name) {
    JexMutexLock hold(mutex_);
    if (!name) return kNoSuchName;
    // The full "Class::NAME" texts are compared with case ignored, reserved rows included; the
    // result is -4 when the name is null or not found.
    for (const JexTextRow* row = table_; row->code != kEndOfTable; ++row)
        if (JexStrCaseCmp(row->name, name) == 0) return row->code;
    return kNoSuchName;
}

JexString JexException::FormatCode(int code, const JexExcArgs& args, int withName) {
    JexMutexLock hold(mutex_);
    // A row's template is read where it lies: only an external message or
    // an unknown code makes a text of its own.
    const JexTextRow* row = code_ == kExternalMessage ? nullptr : Row(code);
    // Text makes the template only for an external message (the part after its comma) or an
    // unknown code (the "Unknown ..." text).
    const JexString made = row ? JexString() : Text(code);
    const char* templ = row ? (row->text ? row->text : "") : made.Text();
    JexBuffer formatted;
    JexVBPrintF(formatted, templ, args.Buffers());
    // The texts are appended up to their first NUL, without a copy first.
    JexString result;
    // The location prefix, such as "JexSession::Connect: ", is added only with trace 'd' and a
    // non-empty argument 0.
    if (traceLocations && args[0].Length() > 0) {
        result += args[0].Data();
        result += ": ";
    }
    if (withName) {
        result += CodeName(code);
        result += ", ";
    }
    result += formatted.Data();
    // When nothing was appended, Data() is null, so the empty text is returned instead.
    if (!result.Data()) result = "";
    return result;
}

JexString JexException::FormattedText(int withName) {
    JexMutexLock hold(mutex_);
    return FormatCode(code_, Args(), withName);
}

void JexException::FormattedTextInto(JexBuffer& out, int withName) {
    JexMutexLock hold(mutex_);
    if (withName || traceLocations) {
        // The forms with a prefix are made as FormatCode makes them.
        const JexString text = FormatCode(code_, Args(), withName);
        // Only the text up to its first NUL is copied, and nothing at all when
        // SetLengthForOverwrite fails.
        const int n = static_cast<int>(std::strlen(text.Text()));
        if (out.SetLengthForOverwrite(n)) std::memcpy(out.Data(), text.Text(), n);
        return;
    }
    // The template is chosen exactly as FormatCode chooses it, then formatted straight into out.
    const JexTextRow* row = code_ == kExternalMessage ? nullptr : Row(code_);
    const JexString made = row ? JexString() : Text(code_);
    const char* templ = row ? (row->text ? row->text : "") : made.Text();
    JexVBPrintF(out, templ, Args().Buffers());
    // FormatCode's text ends at the first NUL, and is empty when nothing
    // could be formatted.
    const int n = out.Data() ? static_cast<int>(std::strlen(out.Data())) : 0;
    (void)out.SetLengthForOverwrite(n);
}

JexString JexException::Describe(int withName) {
    JexString out;
    return Describe(out, withName);
}

JexString& JexException::Describe(JexString& out, int withName) {
    JexMutexLock hold(mutex_);
    // Each error is one line: "--- " before this one and "\n  - " before each cause, so two causes
    // give three lines.
    JexString text("--- ");
    text += FormattedText(withName);
    for (JexException* link = cause_; link; link = link->cause_) {
        text += "\n  - ";
        // Each link's text is made under that link's own lock.
        text += link->FormattedText(withName);
    }
    out = text;
    return out;
}

JexException* JexException::FirstRealError() {
    JexMutexLock hold(mutex_);
    // Links with code 4096 only carry an error raised elsewhere and are skipped. This object
    // counts when its own code is not 4096, and null comes back when every link is 4096.
    for (JexException* link = this; link; link = link->cause_)
        if (link->code_ != kReraised) return link;
    return nullptr;
}

JexString JexException::DescribeFirstRealError(int withName) {
    JexMutexLock hold(mutex_);
    JexException* real = FirstRealError();
    return real ? real->Describe(withName) : JexString("");
}

int JexException::DefaultHandler(JexException* raised, void* /*context*/) {
    const JexString text = raised->Describe(1);
    std::fprintf(stderr, "%s\n", text.Text());
    // fflush(nullptr) flushes every output stream, because _Exit ends the process without flushing
    // and without atexit handlers or static destructors. This handler never returns.
    std::fflush(nullptr);
    std::_Exit(1);
}

int JexException::ReraiseHandler(JexException* raised, void* context) {
    auto* owner = static_cast<JexException*>(context);
    // The owner records 4096 with the raised error as its cause and raises that on its own
    // handlers. Answering 0 keeps the raised object's remaining handlers from being asked.
    owner->ExcSet(kReraised, JexExcArgs("JexException::ReraiseHandler"), raised);
    owner->Raise();
    return 0;
}

int JexException::EventHandler(JexException* raised, void* context) {
    // Codes below 4096 are passed on with 1; only 4096 and the event codes above it are re-raised
    // on the owner.
    if (raised->Code() < kReraised) return 1;
    auto* owner = static_cast<JexException*>(context);
    owner->ExcSet(kReraised, JexExcArgs("event raised"), raised);
    owner->Raise();
    return 0;
}

// --- JexErrno ---------------------------------------------------------------

namespace {

struct ErrnoName {
    int value;
    const char* name;
};

// Searched in this order; the first match wins.
constexpr ErrnoName kErrnoNames[] = {
    {E2BIG, "E2BIG"},     {EACCES, "EACCES"},
    {EAGAIN, "EAGAIN"},   {EBADF, "EBADF"},
    {EBUSY, "EBUSY"},     {ECHILD, "ECHILD"},
    {EDEADLK, "EDEADLK"}, {EDEADLOCK, "EDEADLOCK"},
    {EDOM, "EDOM"},       {EEXIST, "EEXIST"},
    {EFAULT, "EFAULT"},   {EFBIG, "EFBIG"},
    {EILSEQ, "EILSEQ"},   {EINTR, "EINTR"},
    {EINVAL, "EINVAL"},   {EIO, "EIO"},
    {EISDIR, "EISDIR"},   {EMFILE, "EMFILE"},
    {EMLINK, "EMLINK"},   {ENAMETOOLONG, "ENAMETOOLONG"},
    {ENFILE, "ENFILE"},   {ENODEV, "ENODEV"},
    {ENOENT, "ENOENT"},   {ENOEXEC, "ENOEXEC"},
    {ENOLCK, "ENOLCK"},   {ENOMEM, "ENOMEM"},
    {ENOSPC, "ENOSPC"},   {ENOSYS, "ENOSYS"},
    {ENOTDIR, "ENOTDIR"}, {ENOTEMPTY, "ENOTEMPTY"},
    {ENOTTY, "ENOTTY"},   {ENXIO, "ENXIO"},
    {EPERM, "EPERM"},     {EPIPE, "EPIPE"},
    {ERANGE, "ERANGE"},   {EROFS, "EROFS"},
    {ESPIPE, "ESPIPE"},   {ESRCH, "ESRCH"},
    {EXDEV, "EXDEV"},
};

}  // namespace

JexErrno::JexErrno(int value, const char* location)
    : JexException(nullptr, "JexErrno"), value_(value) {
    // The code is the errno value, and argument 1 holds that value as four bytes, least
    // significant first.
    ExcSet(value, JexExcArgs(location, value));
}

JexException* JexErrno::Clone() {
    const JexBuffer& location = Args()[0];
    return new JexErrno(Code(), location.Data() ? location.Data() : nullptr);
}

JexString JexErrno::Text(int code) {
    if (Code() == kExternalMessage) return JexException::Text(code);
    // strerrordesc_np gives null for a number it cannot describe; such a number reads like "Error
    // 42 occurred.".
    if (const char* text = strerrordesc_np(code)) return JexString(text);
    char out[48];
    std::snprintf(out, sizeof out, "Error %d occurred.", code);
    return JexString(out);
}

JexString JexErrno::CodeName(int code) {
    if (Code() == kExternalMessage) return JexException::CodeName(code);
    // The first row with a matching value wins, and an unknown number is named like "errno 42".
    for (const ErrnoName& entry : kErrnoNames)
        if (entry.value == code) return JexString(entry.name);
    char out[32];
    std::snprintf(out, sizeof out, "errno %d", code);
    return JexString(out);
}

// --- JexQvosError -----------------------------------------------------------

JexQvosError::JexQvosError(int value, const char* location)
    : JexException(nullptr, "JexQvosError") {
    ExcSet(value, JexExcArgs(location, value));
    value_ = value;
}

JexException* JexQvosError::Clone() {
    const JexBuffer& location = Args()[0];
    return new JexQvosError(Code(), location.Data() ? location.Data() : nullptr);
}

JexString JexQvosError::Text(int code) {
    if (Code() == kExternalMessage) return JexException::Text(code);
    char out[40];
    // The code is shown as eight hex digits of its 32 bits: 500 gives "Qvos error 0x000001f4", and
    // a negative value shows its 32-bit pattern.
    std::snprintf(out, sizeof out, "Qvos error 0x%08lx",
                  static_cast<unsigned long>(static_cast<uint32_t>(code)));
    return JexString(out);
}

JexString JexQvosError::CodeName(int code) {
    if (Code() == kExternalMessage) return JexException::CodeName(code);
    char out[40];
    // 500 gives "Qvos000001f4".
    std::snprintf(out, sizeof out, "Qvos%08lx",
                  static_cast<unsigned long>(static_cast<uint32_t>(code)));
    return JexString(out);
}

// --- JexWsaError ------------------------------------------------------------

JexWsaError::JexWsaError(int value, const char* location) : JexException(nullptr, "JexWsaError") {
    // Only the location becomes an argument, not the value. With no CodeName of its own, this
    // class names a code through the base table: 10061 gives "JexWsaError::10061".
    ExcSet(value, JexExcArgs(location));
    value_ = value;
}

// The clone keeps the code but not the location.
JexException* JexWsaError::Clone() { return new JexWsaError(Code()); }

JexString JexWsaError::Text(int code) {
    if (Code() == kExternalMessage) return JexException::Text(code);
    char* systemText = nullptr;
    // The system allocates the text (ALLOCATE_BUFFER), and n is the number of characters it wrote;
    // IGNORE_INSERTS leaves any placeholders as written.
    const DWORD n = FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPSTR>(&systemText), 0, nullptr);
    if (n > 0 && systemText) {
        // The text is copied before LocalFree releases the system's buffer.
        std::string text(systemText, n);
        LocalFree(systemText);
        // The system text ends its line; the message is one line of a description.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return JexString(text.c_str());
    }
    char out[32];
    std::snprintf(out, sizeof out, "WSA error %d", code);
    return JexString(out);
}
