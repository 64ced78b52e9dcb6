#!/usr/bin/env python3
"""Checks the house rules of STYLE.md that the sources show as text.

    python3 cmake/CheckStyle.py [--root DIR] [--fixed FILE] [--allow FILE]

The rules, each named as its allowlist section is:

- file-length: no file of product code over 900 lines.
- long-function: no function of product code over 80 lines (from the line
  of its opening brace to that of its closing one).
- naming: the names the project declares, in product and test code, follow
  its style (types CamelCase, macros UPPER_CASE, no snake_case name of its
  own; a test's suite and case names CamelCase). The names the system, its
  libraries and the test frameworks fix are listed in cmake/FixedNames.txt
  and stay as they stand.
- namespace: a namespace is spelt lower case, words joined by "_"; the
  family names "jex" and "tavro" are words of their own ("jex_key_file",
  not "jexkeyfile"); a namespace named after a folder on its file's path
  (a program's) takes the folder's name.
- close-on-exec: every descriptor product code opens is closed on exec: a
  stdio mode carries "e", open/socket/pipe2/accept4/... carry their
  close-on-exec flag where the call is made, and the calls that have no
  such flag (accept, pipe, dup, dup2, mkstemp, creat) and the standard file
  streams (which open without it) are not used.
- owning-new: product code holds what it allocates in a standard owner
  (std::unique_ptr, a container); a bare new or delete is a fault, except a
  static that lives until the process ends ("static T* x = new T").
- system-calls: product code outside platform/ includes no POSIX header and
  opens no descriptor nor process itself: the platform layer is the one
  seam to the operating system.

An exception is an entry of cmake/StyleAllowlist.txt, in the section of its
rule, that names the file (with ":name" the function or namespace; a folder
ends in "/" and covers every file in it) and says why; an entry that allows nothing any more is a fault too, so that the list
only shrinks.

Product code is every C++ source under the top folders other than testing/,
fuzz/, bench/ and cmake/, except test code (*_test.*, *_testapp.*,
*TestSupport.*, *TestHost.*), the same as for the layering check; test code
is those files and everything under testing/, fuzz/ and bench/. The check
reads the sources as text (comments, strings and preprocessor lines set
aside), so that the whole tree takes a few seconds; exits 1 with one line
per fault.
"""

import argparse
import bisect
import os
import re
import sys

MAX_FUNCTION_LINES = 80
MAX_FILE_LINES = 900
TEST_ROOTS = {"testing", "fuzz", "bench"}
TEST_CODE = re.compile(r"(_test|_testapp|TestSupport|TestHost)\.[A-Za-z]+$")
SOURCE = re.compile(r"\.(cpp|cc|cxx|c|h|hh|hpp|hxx|inc|ipp)$")
RULES = ("file-length", "long-function", "naming", "namespace", "close-on-exec", "owning-new",
         "system-calls")

KEYWORDS = set("""
alignas alignof and asm auto bool break case catch char class co_await co_return co_yield const
consteval constexpr constinit const_cast continue decltype default delete do double
dynamic_cast else enum explicit export extern false float for friend goto if inline int long
mutable namespace new noexcept not nullptr operator or private protected public register
reinterpret_cast requires return short signed sizeof static static_assert static_cast struct
switch template this thread_local throw true try typedef typeid typename union unsigned using
virtual void volatile wchar_t while final override
""".split())
CONTROL = {"if", "for", "while", "switch", "catch", "do", "else", "try"}
SNAKE = re.compile(r"^_?[a-z][a-z0-9]*(_[a-z0-9]+)+_?$")


def sources(root):
    """(path, kind) of every C++ source of the tree, kind "product" or "test"."""
    for top in sorted(os.listdir(root)):
        path = os.path.join(root, top)
        if (not os.path.isdir(path) or top.startswith((".", "build")) or top == "cmake"
                or os.path.exists(os.path.join(path, "CMakeCache.txt"))):
            continue
        for folder, dirs, files in os.walk(path):
            dirs.sort()
            for name in sorted(files):
                if SOURCE.search(name):
                    kind = "test" if top in TEST_ROOTS or TEST_CODE.search(name) else "product"
                    yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/"), kind


def strip(text):
    """The code with comments, string and character literals and preprocessor
    lines blanked (newlines kept, so that line numbers hold), and the
    preprocessor lines on their own."""
    out = []
    directives = []
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if at_line_start and c == "#":
            j = i
            while j < n and text[j] != "\n":
                j = j + 2 if text[j] == "\\" and j + 1 < n else j + 1
            directive = text[i:j]
            directives.append((text.count("\n", 0, i) + 1, directive))
            out.append(re.sub(r"[^\n]", " ", directive))
            i = j
            continue
        at_line_start = False
        if c == "\n":
            at_line_start = True
            out.append(c)
            i += 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('"', i + 1) and not (i and (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            end = text.find(")" + (m.group(1) if m else "") + '"', i)
            j = n if not m or end < 0 else end + len(m.group(1)) + 2
            out.append('R""' + re.sub(r"[^\n]", " ", text[i + 3:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i and text[i - 1].isalnum():  # a digit separator
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * max(0, j - i - 2) + c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out), directives


def matching_paren(text, close):
    depth = 0
    for k in range(close, -1, -1):
        if text[k] == ")":
            depth += 1
        elif text[k] == "(":
            depth -= 1
            if depth == 0:
                return k
    return -1


TRAILER = re.compile(r"^\s*((const|volatile|noexcept(\s*\([^)]*\))?|override|final|mutable|&&|&|"
                     r"throw\s*\(\s*\)|->\s*[\w:<>,\s\*&]+?)\s*)*$")
INIT_LIST = re.compile(r"^\s*((const|noexcept)\s*)*:\s*[\w:<>]+\s*[({]")


def function_name(header):
    """The name of the function a body opens after HEADER, or None."""
    header = header.rstrip()
    close = header.rfind(")")
    while close >= 0:
        rest = header[close + 1:]
        if TRAILER.match(rest) or INIT_LIST.match(rest):
            start = matching_paren(header, close)
            if start < 0:
                return None
            m = re.search(r"(~?[A-Za-z_]\w*(\s*::\s*~?[A-Za-z_]\w*)*|operator\s*\S+)\s*(<[^;{}()]*>)?\s*$",
                          header[:start])
            if not m:
                return None
            name = re.sub(r"\s+", "", m.group(1))
            last = name.split("::")[-1]
            if last in CONTROL or last in {"sizeof", "alignof", "decltype", "noexcept", "requires"}:
                return None
            before = header[:m.start()].rstrip()
            if before.endswith(("=", "(", ",", "return", "[", "?")):
                return None  # a call or an initializer, not a definition
            return name
        close = header.rfind(")", 0, close)
    return None


def scan(code):
    """Function bodies (name, first line, last line) and the scopes of the
    code: a brace is a namespace, class, function, or other (initializer,
    block, lambda inside a function)."""
    functions = []
    stack = []  # (kind, name, line)
    header_start = 0
    line = 1
    for i, c in enumerate(code):
        if c == "\n":
            line += 1
        elif c in ";":
            if not stack or stack[-1][0] in ("namespace", "class"):
                header_start = i + 1
        elif c == "{":
            if stack and stack[-1][0] in ("function", "other", "init"):
                stack.append(("other", None, line))
                continue
            header = code[header_start:i]
            if re.search(r"\b(namespace|extern\s+\"\s*\")\s*[\w:]*\s*$", header) or re.search(r"\bextern\s*\"", header):
                stack.append(("namespace", None, line))
            elif re.search(r"\b(class|struct|union|enum)\b[^;(){}=]*$", header):
                stack.append(("class", None, line))
            else:
                name = function_name(header)
                if name and re.search(r"\)\s*:", header) and re.search(r"\w\s*$", header) \
                        and not TRAILER.match(header[header.rfind(")") + 1:]):
                    # A member's braced initializer in a constructor's list:
                    # the header goes on after it.
                    stack.append(("init", None, line))
                    continue
                if name and not re.search(r"=\s*$", header):
                    stack.append(("function", name, line))
                else:
                    stack.append(("other", None, line))
            header_start = i + 1
        elif c == "}":
            if not stack:
                continue
            kind, name, first = stack.pop()
            if kind == "init":
                continue
            if kind == "function":
                functions.append((name, first, line))
            if not stack or stack[-1][0] in ("namespace", "class"):
                header_start = i + 1
    return functions


# Declarations: an identifier that follows a type (a name that is no
# keyword, a template's close, a pointer or reference) and is followed by
# what ends a declarator; or that a class qualifies in a definition.
DECLARED = re.compile(r"(?:(?:(?<![\w.>:])|(?<=::))(?P<type>[A-Za-z_]\w*)\b|(?P<mark>>|\*+|&+))\s*"
                      r"(?P<name>[a-z_]\w*)\s*(?=[;=,)\[{(]|:(?!:))")
QUALIFIED = re.compile(r"\b[A-Z]\w*::(?P<name>~?[a-z_]\w*)\s*\(")
TYPE_DECL = re.compile(r"\b(?:class|struct|union|enum(?:\s+class)?)\s+(?:alignas\([^)]*\)\s*)?(?P<name>\w+)\s*(?=[:{;]|final)")
USING_DECL = re.compile(r"\busing\s+(?P<name>\w+)\s*=")
MACRO = re.compile(r"^\s*#\s*define\s+(?P<name>\w+)")


def names(code, directives, bodies):
    """(line, name, what) of every name the code declares that the naming
    rules judge; what is "function", "name" (a variable, member or
    parameter), "type" or "macro". BODIES are the (first, last) lines of
    the function bodies."""
    found = []
    starts = [0] + [k + 1 for k, c in enumerate(code) if c == "\n"]

    def line_of(pos):
        return bisect.bisect_right(starts, pos)

    def in_body(line):
        k = bisect.bisect_right(body_starts, line) - 1
        return k >= 0 and line <= body_ends[k]

    spans = sorted(bodies)
    body_starts = [first for first, _ in spans]
    body_ends = []
    for _, last in spans:
        body_ends.append(max(last, body_ends[-1]) if body_ends else last)

    for m in DECLARED.finditer(code):
        t, name = m.group("type") or m.group("mark")[0], m.group("name")
        if t in KEYWORDS and t not in {"int", "char", "bool", "auto", "long", "short", "unsigned",
                                       "signed", "double", "float", "void", "const", "static",
                                       "constexpr", "inline", "virtual", "explicit", "mutable",
                                       "volatile", "extern", "thread_local", "struct", "class",
                                       "enum", "typename", "union", "constinit", "consteval"}:
            continue
        if t in {"struct", "class", "enum", "union", "typename"}:
            continue  # an elaborated type, not a declarator
        if name in KEYWORDS or name.endswith("_t"):
            continue
        if t == ">" and code[m.start() - 1:m.start()] == "-":
            continue  # a member of another's record, through ->
        if t in ("*", "&"):
            # After a pointer or reference the name is declared only where
            # a type precedes the mark.
            # clang-format sets the mark against the type ("Foo* name",
            # "Foo&& name"), and apart from the operands of a product or
            # a logical "and" ("a * b", "a && b").
            before = code[max(0, m.start() - 80):m.start()]
            before = re.sub(r"[*&]+$", "", before)
            if not re.search(r"[\w>]$", before) or re.search(r"\b(return|case|throw|sizeof)$", before):
                continue
        number = line_of(m.start("name"))
        called = code[m.end():m.end() + 1] == "("
        found.append((number, name, "function" if called and not in_body(number) else "name"))
    for m in QUALIFIED.finditer(code):
        found.append((line_of(m.start("name")), m.group("name").lstrip("~"), "function"))
    for m in TYPE_DECL.finditer(code):
        found.append((line_of(m.start("name")), m.group("name"), "type"))
    for m in USING_DECL.finditer(code):
        found.append((line_of(m.start("name")), m.group("name"), "type"))
    for number, text in directives:
        m = MACRO.match(text)
        if m:
            found.append((number, m.group("name"), "macro"))
    return found


def judge(name, what):
    """What is wrong with a name of the project's own, or None."""
    if what == "macro":
        return None if re.fullmatch(r"[A-Z][A-Z0-9_]*", name) else "a macro is named UPPER_CASE"
    if what == "type":
        if name[0].isupper():
            return None
        return "a type is named CamelCase"
    if name.startswith("m_"):
        return None  # the service side's members, as the system names them
    name = re.sub(r"^[gst]_", "", name)  # a global, static or thread-local mark
    if re.fullmatch(r"[a-z]", name.rstrip("_")):
        return None
    if SNAKE.match(name):
        return "a name of the project's own is camelCase (members trailing_), not snake_case"
    return None



TEST_MACRO = re.compile(r"\b(?:TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P|TYPED_TEST_SUITE|TYPED_TEST_SUITE_P|"
                        r"INSTANTIATE_TEST_SUITE_P|INSTANTIATE_TYPED_TEST_SUITE_P)\s*\(\s*(\w+)\s*,\s*(\w+)")
TEST_NAME = re.compile(r"(DISABLED_)?[A-Z][A-Za-z0-9]*")


def test_names(code):
    """(position, name) of the suite and case names of the test macros."""
    for m in TEST_MACRO.finditer(code):
        for group in (1, 2):
            yield m.start(group), m.group(group)


NAMESPACE = re.compile(r"\bnamespace\s+(?P<name>[A-Za-z_]\w*(?:\s*::\s*(?:inline\s+)?[A-Za-z_]\w*)*)\s*(?=[{=])")
NAMESPACE_WORDS = re.compile(r"[a-z][a-z0-9]*(_[a-z0-9]+)*")
RUN_TOGETHER = re.compile(r"^(jex|tavro)[a-z0-9]")


def namespace_faults(path, code, fixed):
    """(position, name, why) of the namespaces the code names against the spelling rule."""
    folders = set(path.split("/")[:-1])
    for m in NAMESPACE.finditer(code):
        for part in re.split(r"\s*::\s*(?:inline\s+)?", m.group("name")):
            if part in fixed or part in folders:
                continue
            if not NAMESPACE_WORDS.fullmatch(part):
                yield m.start("name"), part, "a namespace is lower case, words joined by _"
            elif RUN_TOGETHER.match(part):
                yield m.start("name"), part, "jex and tavro are words of their own in a namespace (jex_name)"


# Calls that open a descriptor, and the flag that closes it on exec, which
# the call must show.
CLOEXEC_FLAG = {
    "open": "O_CLOEXEC", "open64": "O_CLOEXEC", "openat": "O_CLOEXEC", "openat64": "O_CLOEXEC",
    "socket": "SOCK_CLOEXEC", "socketpair": "SOCK_CLOEXEC", "accept4": "SOCK_CLOEXEC",
    "pipe2": "O_CLOEXEC", "dup3": "O_CLOEXEC", "mkostemp": "O_CLOEXEC", "eventfd": "EFD_CLOEXEC",
    "inotify_init1": "IN_CLOEXEC", "epoll_create1": "EPOLL_CLOEXEC", "memfd_create": "MFD_CLOEXEC",
    "timerfd_create": "TFD_CLOEXEC", "signalfd": "SFD_CLOEXEC",
}
# Calls that cannot open close-on-exec, and what to call instead.
NO_CLOEXEC = {
    "accept": "accept4 with SOCK_CLOEXEC", "pipe": "pipe2 with O_CLOEXEC",
    "dup": "fcntl with F_DUPFD_CLOEXEC", "dup2": "dup3 with O_CLOEXEC",
    "mkstemp": "mkostemp with O_CLOEXEC", "creat": "open with O_CLOEXEC",
    "inotify_init": "inotify_init1 with IN_CLOEXEC", "epoll_create": "epoll_create1 with EPOLL_CLOEXEC",
}
# stdio opens: the argument that holds the mode.
STREAM_MODE = {"fopen": 1, "fopen64": 1, "freopen": 1, "popen": 1}
FILE_STREAM = re.compile(r"\bstd\s*::\s*(?:basic_)?(?:i|o)?fstream\b")
# Other calls that only the platform layer makes: processes and waits on
# descriptors.
PROCESS_CALLS = {"fork", "vfork", "execv", "execve", "execvp", "execvpe", "execl", "execlp", "execle",
                 "posix_spawn", "posix_spawnp", "flock", "poll", "ppoll", "select", "epoll_wait"}
# Words a call may follow (others before a name make it a declaration).
CALL_AFTER = {"return", "else", "do", "case", "throw", "co_return", "co_await", "and", "or", "not"}
JUDGED_CALLS = sorted(set(CLOEXEC_FLAG) | set(NO_CLOEXEC) | set(STREAM_MODE) | PROCESS_CALLS,
                      key=len, reverse=True)
CALL = re.compile(r"\b(?P<name>" + "|".join(JUDGED_CALLS) + r")\s*\(")
SCOPE = re.compile(r"(?P<scope>[A-Za-z_]\w*)?\s*::\s*$")
POSIX_HEADER = re.compile(r"^\s*#\s*include\s*<(?P<header>(unistd|fcntl|poll|netdb|dirent|pthread|dlfcn|pwd|grp|"
                          r"termios|spawn|sched|semaphore|syslog|signal|mqueue|aio|ifaddrs|utmp|"
                          r"sys/\w+|netinet/\w+|arpa/\w+|linux/\w+|net/\w+)\.h)>")


def arguments(code, open_paren):
    """The argument texts of the call whose "(" is at OPEN_PAREN, with the
    position of each, split at the commas of its own level."""
    args, depth, start = [], 0, open_paren + 1
    for k in range(open_paren, len(code)):
        c = code[k]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append((start, code[start:k]))
                return [(at, text) for at, text in args if text.strip()] if len(args) > 1 or args[0][1].strip() else []
        elif c == "," and depth == 1:
            args.append((start, code[start:k]))
            start = k + 1
    return []


def system_calls(code):
    """(position, name, args) of the calls of C functions the code makes:
    unqualified or through "::" or "std::", not through a class or object."""
    for m in CALL.finditer(code):
        before = code[max(0, m.start() - 40):m.start()]
        scope = SCOPE.search(before)
        if scope:
            if scope.group("scope") not in (None, "std"):
                continue
            before = before[:scope.start()]
        before = before.rstrip()
        if before.endswith((".", "->", "$")) or re.search(r"\b(operator|new|delete)$", before):
            continue
        word = re.search(r"(\w+)$", before)
        if before.endswith(("*", "&", ">")) or (word and word.group(1) not in CALL_AFTER):
            continue  # a declaration of a function or variable of that name
        yield m.start("name"), m.group("name"), arguments(code, m.end() - 1)


def cloexec_faults(code, text, calls):
    """(position, why) of every open among CALLS (the system calls of CODE,
    stripped; TEXT is the original, at the same positions) that does not
    close on exec."""
    for at, name, args in calls:
        if not args:
            continue  # a declaration or a member of the same name, not the call
        if name in NO_CLOEXEC:
            yield at, f"{name}() opens without close-on-exec: use {NO_CLOEXEC[name]}"
        elif name in CLOEXEC_FLAG and not any(re.search(rf"\b{CLOEXEC_FLAG[name]}\b", a) for _, a in args):
            yield at, f"{name}() without {CLOEXEC_FLAG[name]} where it is called"
        elif name in STREAM_MODE and len(args) > STREAM_MODE[name]:
            where, _ = args[STREAM_MODE[name]]
            mode = re.match(r'\s*"([^"]*)"\s*$', text[where:where + len(args[STREAM_MODE[name]][1])])
            if not mode:
                yield at, f"{name}() with a mode that is no literal: its close-on-exec cannot be seen"
            elif "e" not in mode.group(1):
                yield at, f'{name}() with mode "{mode.group(1)}" opens without close-on-exec (add "e")'
    for m in FILE_STREAM.finditer(code):
        yield m.start(), "a standard file stream opens without close-on-exec: use the platform's open"


NEW = re.compile(r"\bnew\b")
DELETE = re.compile(r"\bdelete\b")


def owning_faults(code):
    """(position, why) of every owning new or delete."""
    for m in NEW.finditer(code):
        before = code[max(0, m.start() - 400):m.start()]
        if re.search(r"\boperator\s*$", before):
            continue
        after = code[m.end():m.end() + 40]
        if re.match(r"\s*\(", after) and not re.match(r"\s*\(\s*std\s*::\s*nothrow", after):
            continue  # placement new: built in storage owned elsewhere
        statement = re.split(r"[;{}]", before)[-1]
        if re.match(r"\s*(\[\[[^\]]*\]\]\s*)?static\b[^;=]*=\s*$", statement):
            continue  # lives until the process ends, never deleted
        if re.search(r"(\bunique_ptr\s*<[^;]*>\s*\w*\s*[({]|\.\s*reset\s*\()\s*$", statement):
            continue  # handed straight to its owner (new (std::nothrow), which make_unique cannot)
        yield m.start(), "a bare new: hold it in a standard owner (std::make_unique, a container)"
    for m in DELETE.finditer(code):
        before = code[max(0, m.start() - 40):m.start()]
        if re.search(r"(=|\boperator)\s*$", before):
            continue
        yield m.start(), "a bare delete: let a standard owner (std::unique_ptr, a container) free it"


def system_call_faults(directives, calls):
    """(line or position, why) of the POSIX headers and of the descriptor
    and process calls among CALLS of a file outside platform/: lines for
    the headers."""
    for number, directive in directives:
        m = POSIX_HEADER.match(directive)
        if m:
            yield ("line", number), f"includes <{m.group('header')}>: the operating system is reached through platform/"
    for at, name, args in calls:
        if name in PROCESS_CALLS or (args and (name in CLOEXEC_FLAG or name in NO_CLOEXEC)):
            yield ("pos", at), f"{name}(): the operating system is reached through platform/"


class Allowlist:
    """The exceptions to the rules: per rule, entries ("path" or
    "path:name") with why each is allowed."""

    def __init__(self, path):
        self.path = path
        self.entries = {rule: {} for rule in RULES}
        self.used = set()
        self.faults = []
        if not path or not os.path.exists(path):
            return
        rule = None
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                line = line.rstrip("\n")
                if not line.strip() or line.lstrip().startswith("#"):
                    continue
                section = re.fullmatch(r"\s*\[([\w-]+)\]\s*", line)
                if section:
                    rule = section.group(1)
                    if rule not in self.entries:
                        self.faults.append(f"{path}:{number}: [{rule}] is no rule ({', '.join(RULES)})")
                        rule = None
                    continue
                entry, _, why = line.strip().partition(" ")
                if rule is None:
                    self.faults.append(f"{path}:{number}: {entry} stands in no rule's section")
                elif not why.strip():
                    self.faults.append(f"{path}:{number}: {entry} does not say why it is allowed")
                else:
                    self.entries[rule][entry] = number

    def allows(self, rule, path, name=None):
        """Whether an entry allows it: "path:name", "path", or a folder
        ("folder/") the path lies in."""
        folders = [path[:k + 1] for k, c in enumerate(path) if c == "/"]
        for entry in ([f"{path}:{name}"] if name else []) + [path] + folders:
            if entry in self.entries[rule]:
                self.used.add((rule, entry))
                return True
        return False

    def unused(self):
        for rule, entries in self.entries.items():
            for entry, number in entries.items():
                if (rule, entry) not in self.used:
                    yield f"{self.path}:{number}: [{rule}] {entry} allows nothing any more: remove it"


def read_list(path):
    entries = set()
    if path and os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if line:
                    entries.add(line)
    return entries


def check(root, fixed, allow):
    faults = []
    files = 0

    for path, kind in sources(root):
        files += 1
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        code, directives = strip(text)
        starts = [0] + [k + 1 for k, c in enumerate(code) if c == "\n"]

        def line_of(pos):
            return bisect.bisect_right(starts, pos)

        def fault(rule, number, why, name=None):
            if not allow.allows(rule, path, name):
                where = f"{path}:{number}" if number else path
                faults.append(f"{where}: [{rule}] {why}")

        functions = scan(code)
        product = kind == "product"
        if product:
            lines = text.count("\n") + (0 if text.endswith("\n") or not text else 1)
            if lines > MAX_FILE_LINES:
                fault("file-length", None, f"{lines} lines, over {MAX_FILE_LINES} for a file")
            for name, first, last in functions:
                length = last - first + 1
                if length > MAX_FUNCTION_LINES:
                    fault("long-function", first,
                          f"{name} is {length} lines, over {MAX_FUNCTION_LINES} for a function", name)
            calls = list(system_calls(code))
            for at, why in cloexec_faults(code, text, calls):
                fault("close-on-exec", line_of(at), why)
            for at, why in owning_faults(code):
                fault("owning-new", line_of(at), why)
            if not path.startswith("platform/"):
                for (how, where), why in system_call_faults(directives, calls):
                    fault("system-calls", where if how == "line" else line_of(where), why)
        seen = set()
        for number, name, what in names(code, directives, [(f, l) for _, f, l in functions]):
            bare = re.sub(r"^[gst]_", "", name).rstrip("_")
            if name in fixed or name.rstrip("_") in fixed or bare in fixed or (name, what) in seen:
                continue
            why = judge(name, what)
            if why:
                seen.add((name, what))
                fault("naming", number, f"{name}: {why}")
        if not product:
            for at, name in test_names(code):
                if not TEST_NAME.fullmatch(name) and name not in fixed:
                    fault("naming", line_of(at), f"{name}: a test's suite and case are named CamelCase")
        for at, name, why in namespace_faults(path, code, fixed):
            fault("namespace", line_of(at), f"namespace {name}: {why}", name)
    return files, allow.faults + faults + list(allow.unused())


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--fixed", default=os.path.join(here, "FixedNames.txt"))
    parser.add_argument("--allow", default=os.path.join(here, "StyleAllowlist.txt"))
    args = parser.parse_args()
    files, faults = check(os.path.abspath(args.root), read_list(args.fixed), Allowlist(args.allow))
    for line in faults:
        print(line, file=sys.stderr)
    if faults:
        print(f"{len(faults)} faults against the house rules in {files} files", file=sys.stderr)
        return 1
    print(f"House rules kept by {files} files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
