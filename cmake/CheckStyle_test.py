#!/usr/bin/env python3
"""The test of the house-rule check: plants violations of each rule (and,
beside them, what the rules allow, and what an allowlist excuses) in a
scratch tree, runs cmake/CheckStyle.py over it and expects it to fail naming
exactly the violations: every one of them, and nothing of the allowed
files. The tree itself is never touched."""

import os
import re
import subprocess
import sys
import tempfile


def body(lines):
    """A function body of LINES lines from its opening to its closing brace."""
    return "{\n" + "    ++n;\n" * (lines - 2) + "}\n"


def lines(*texts):
    return "".join(text + "\n" for text in texts)


# file, its text, what the check must say of it, one fault each (none: the
# file is allowed).
CASES = [
    # long-function and file-length, in product code only.
    ("jexlink/core/Long.cpp", "int Long::Steps(int n) " + body(81),
     ["jexlink/core/Long.cpp:1: [long-function] Long::Steps is 81 lines, over 80 for a function"]),
    ("jexlink/core/Edge.cpp", "int Edge(int n) " + body(80), []),
    ("platform/Inline.h", "class Inline {\n    int Run(int n) const " + body(81) + "};\n",
     ["platform/Inline.h:2: [long-function] Run is 81 lines, over 80 for a function"]),
    ("Hostsys/Ctor.cpp", "Ctor::Ctor(int n) : n_(n), m_{n} " + body(85),
     ["Hostsys/Ctor.cpp:1: [long-function] Ctor::Ctor is 85 lines, over 80 for a function"]),
    ("jexlink/core/Allowed.cpp", "int Allowed::Steps(int n) " + body(90), []),
    ("jexlink/core/Long_test.cpp", "TEST(LongTest, RunsLong) " + body(200), []),
    ("wizard/Big.cpp", "int x;\n" * 901, ["wizard/Big.cpp: [file-length] 901 lines, over 900 for a file"]),
    ("wizard/Fits.cpp", "int x;\n" * 900, []),
    # naming, in product code and test code.
    ("jexlink/session/Snake.h", "class Snake {\n    bool recv_bounded(int limitMs);\n};\n",
     ["jexlink/session/Snake.h:2: [naming] recv_bounded: a name of the project's own"]),
    ("jexlink/session/Member.h", "class Member {\n    int hop_limit_ = 0;\n    int m_count = 0;\n};\n",
     ["jexlink/session/Member.h:2: [naming] hop_limit_: a name of the project's own"]),
    ("tools/nodewalk/Param.cpp", "void Walk(const char* tree_path) {}\n",
     ["tools/nodewalk/Param.cpp:1: [naming] tree_path: a name of the project's own"]),
    ("C2JavaAPI/Local.cpp", "void Log() {\n    int line_count = 0;\n    (void)line_count;\n}\n",
     ["C2JavaAPI/Local.cpp:2: [naming] line_count: a name of the project's own"]),
    ("WindowsService/Type.h", "struct service_entry {\n    int code;\n};\n",
     ["WindowsService/Type.h:1: [naming] service_entry: a type is named CamelCase"]),
    ("jexlink/core/Macro.h", "#define tavro_check(x) (x)\n#define TAVRO_CHECK(x) (x)\n",
     ["jexlink/core/Macro.h:1: [naming] tavro_check: a macro is named UPPER_CASE"]),
    # A type qualified by its namespace ("std::string") declares as any other
    # does; a qualified call ("std::to_string(n)") declares nothing.
    ("jexlink/session/Qualified.cpp",
     lines("struct Qualified {", "    std::string peer_name_;", "};", "std::string Name(int n) {",
           "    const std::string bad_name = std::to_string(n);", "    const std::string shown = std::move(bad_name);",
           "    return std::to_string(n) + shown;", "}"),
     ["jexlink/session/Qualified.cpp:2: [naming] peer_name_: a name of the project's own",
      "jexlink/session/Qualified.cpp:5: [naming] bad_name: a name of the project's own"]),
    ("jexlink/core/Fixed.h", "class Fixed {\n    int trace_flags_ = 0;\n    void set_state(int to);\n};\n", []),
    ("jexlink/core/Quoted.cpp", "const char* kText = \"recv_bounded\";  // send_data\n", []),
    ("jexlink/core/Posix.cpp", "int Name(const dirent* e) { return e->d_name[0] + s.st_mode; }\n", []),
    ("jexlink/core/Scoped.cpp", "void Use() {\n    const fuzz_kit::Case made = fuzz_kit::Make();\n}\n", []),
    ("jexlink/core/Snake_test.cpp", "void take_connect_reply() " + body(10),
     ["jexlink/core/Snake_test.cpp:1: [naming] take_connect_reply: a name of the project's own"]),
    ("testing/support/Helper.cpp", "struct Peer {\n    bool hang_up = false;\n};\n",
     ["testing/support/Helper.cpp:2: [naming] hang_up: a name of the project's own"]),
    ("fuzz/Names_fuzz.cpp", lines("TEST(good_suite, ReadsWhole) {}", "TEST_F(GoodSuite, reads_whole) {}"),
     ["fuzz/Names_fuzz.cpp:1: [naming] good_suite: a test's suite and case are named CamelCase",
      "fuzz/Names_fuzz.cpp:2: [naming] reads_whole: a test's suite and case are named CamelCase"]),
    ("jexlink/core/Good_test.cpp",
     lines("class GoodTest : public ::testing::Test {", "    void SetUp() override { lineCount_ = 1; }",
           "    int lineCount_ = 0;", "};", "TEST_F(GoodTest, ReadsWholeFile) {}",
           "TEST(GoodTest, DISABLED_WaitsLong) {}",
           'extern "C" int set_state(int to) { return to; }'), []),
    # namespace, everywhere.
    ("jexlink/core/Spell.h", "namespace JexThing {\n}\n",
     ["jexlink/core/Spell.h:1: [namespace] namespace JexThing: a namespace is lower case"]),
    ("testing/support/Joined.h", "namespace tavro::testing::jexthing {\n}\n",
     ["testing/support/Joined.h:1: [namespace] namespace jexthing: jex and tavro are words of their own"]),
    ("jexlink/core/Words.h", lines("namespace jex_thing::detail {", "}", "namespace fs = std::filesystem;",
                                   "namespace {", "}"), []),
    ("tools/tavrotool/Tool.cpp", "namespace tavrotool {\n}\n", []),
    ("tools/dump/Tag.h", "namespace TAG {\n}\n", []),
    ("jexlink/core/Old.h", "namespace jexold {\n}\n", []),
    # close-on-exec, in product code.
    ("platform/base/Open.cpp",
     lines("int a = open(path, O_RDONLY);",
           "int b = ::open(path, O_RDONLY | O_CLOEXEC);",
           'FILE* f = fopen(path, "rb");',
           'FILE* g = std::fopen(path, "re");',
           "int s = socket(AF_INET, SOCK_STREAM, 0);",
           "int t = accept(fd, nullptr, nullptr);",
           "int p = pipe(fds);",
           "int d = dup(fd);",
           "std::ifstream in(path);",
           "int u = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);",
           "JexNetMsg accept(kAccept);",
           "FILE* h = fopen(path, mode);",
           "FILE* Reopen(const char* path, const char* mode);",
           "int e = eventfd(0, EFD_NONBLOCK);"),
     ["platform/base/Open.cpp:1: [close-on-exec] open() without O_CLOEXEC",
      'platform/base/Open.cpp:3: [close-on-exec] fopen() with mode "rb"',
      "platform/base/Open.cpp:5: [close-on-exec] socket() without SOCK_CLOEXEC",
      "platform/base/Open.cpp:6: [close-on-exec] accept() opens without close-on-exec",
      "platform/base/Open.cpp:7: [close-on-exec] pipe() opens without close-on-exec",
      "platform/base/Open.cpp:8: [close-on-exec] dup() opens without close-on-exec",
      "platform/base/Open.cpp:9: [close-on-exec] a standard file stream",
      "platform/base/Open.cpp:12: [close-on-exec] fopen() with a mode that is no literal",
      "platform/base/Open.cpp:14: [close-on-exec] eventfd() without EFD_CLOEXEC"]),
    ("platform/base/Child.cpp", "void Child(int fd) { dup2(fd, 0); }\n", []),
    ("jexlink/core/Open_test.cpp", 'FILE* f = fopen(path, "w");\n', []),
    # owning-new, in product code.
    ("jexlink/core/Own.cpp",
     lines("Thing* Make() { return new Thing; }",
           "void Drop(Thing* t) { delete t; }",
           "Thing& One() { static Thing* const one = new Thing; return *one; }",
           "auto Block(size_t n) { return std::unique_ptr<char[]>(new (std::nothrow) char[n]); }",
           "void* At(void* p) { return new (p) Thing; }",
           "struct NoCopy { NoCopy(const NoCopy&) = delete; };",
           "Thing* Try() { return new (std::nothrow) Thing; }"),
     ["jexlink/core/Own.cpp:1: [owning-new] a bare new",
      "jexlink/core/Own.cpp:2: [owning-new] a bare delete",
      "jexlink/core/Own.cpp:7: [owning-new] a bare new"]),
    ("jexlink/core/Clone.cpp", "Base* Base::Clone() { return new Base(*this); }\n", []),
    ("jexlink/core/Own_test.cpp", "Thing* t = new Thing;\n", []),
    # system-calls, in product code outside platform/.
    ("jexlink/mail/Raw.cpp",
     lines("#include <unistd.h>", "#include <sys/socket.h>", '#include "platform/base/Posix.h"',
           "int Raw() { return fork(); }", "int Open(const char* p) { return open(p, O_CLOEXEC); }"),
     ["jexlink/mail/Raw.cpp:1: [system-calls] includes <unistd.h>",
      "jexlink/mail/Raw.cpp:2: [system-calls] includes <sys/socket.h>",
      "jexlink/mail/Raw.cpp:4: [system-calls] fork(): the operating system is reached through platform/",
      "jexlink/mail/Raw.cpp:5: [system-calls] open(): the operating system is reached through platform/"]),
    ("platform/base/Sys.cpp", "#include <unistd.h>\nint Sys() { return fork(); }\n", []),
    ("jexlink/mail/Raw_test.cpp", "#include <unistd.h>\nint Raw() { return fork(); }\n", []),
    ("tools/standalone/Dump.cpp", "#include <fcntl.h>\n", []),
]
FIXED = "# planted\ntrace_flags\nset_state\nTAG\n"
ALLOW = """# planted
[long-function]
jexlink/core/Allowed.cpp:Allowed::Steps  planted: steps that read best together
[namespace]
jexlink/core/Old.h:jexold  planted: renamed later
[close-on-exec]
platform/base/Child.cpp  planted: a child's standard input outlives the exec
[owning-new]
jexlink/core/Clone.cpp  planted: Clone() hands the caller a new object
jexlink/core/Gone.cpp  planted: the file is gone
jexlink/core/Bare.cpp
[system-calls]
tools/standalone/  planted: stands on no library
[no-such-rule]
"""
# What the check must say of the allowlist itself (after its path).
ALLOW_FAULTS = [
    ":11: jexlink/core/Bare.cpp does not say why it is allowed",
    ":14: [no-such-rule] is no rule",
    ":10: [owning-new] jexlink/core/Gone.cpp allows nothing any more: remove it",
]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory() as root:
        for path, text, _ in CASES:
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(text)
        fixed = os.path.join(root, "fixed.txt")
        with open(fixed, "w", encoding="utf-8") as f:
            f.write(FIXED)
        allow = os.path.join(root, "allow.txt")
        with open(allow, "w", encoding="utf-8") as f:
            f.write(ALLOW)
        run = subprocess.run([sys.executable, os.path.join(here, "CheckStyle.py"), "--root", root,
                              "--fixed", fixed, "--allow", allow],
                             capture_output=True, text=True, timeout=60)
    said = (run.stdout + run.stderr).splitlines()
    missed = []
    if run.returncode != 1:
        missed.append(f"the check exited {run.returncode}, not 1")
    for path, _, says in CASES:
        for fault in says:
            if not any(line.startswith(fault) for line in said):
                missed.append(f"not said: {fault}")
        told = [line for line in said if re.match(re.escape(path) + r"(:\d+)?: ", line)]
        if len(told) != len(says):
            missed.append(f"{len(told)} faults said of {path}, not {len(says)}")
    for fault in ALLOW_FAULTS:
        if not any(line == allow + fault or line.startswith(allow + fault) for line in said):
            missed.append(f"not said of the allowlist: {fault}")
    if missed:
        print("\n".join(missed) + "\nthe check said:\n" + "\n".join(said), file=sys.stderr)
        return 1
    planted = sum(len(says) for _, _, says in CASES) + len(ALLOW_FAULTS)
    print(f"The house-rule check caught every one of {planted} planted faults")
    return 0


if __name__ == "__main__":
    sys.exit(main())
