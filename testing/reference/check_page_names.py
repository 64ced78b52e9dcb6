#!/usr/bin/env python3
"""Checks that the files and functions a page of the tree names exist.

usage: check_page_names.py SOURCE_DIR PAGE...

In each PAGE (a path under SOURCE_DIR), every name in backticks is checked:
- a path under a top folder of the tree ("jexlink/session/JexSession.cpp",
  "platform/", "testing/support/GatewayNode.h") must exist;
- "Class::member" (with or without "()") must be defined as written
  somewhere in the sources ("Class::member" in the text), or be a member
  that a source declaring "class Class" or "struct Class" names;
- "name()" must be called or defined as "name(" in some source;
- a bare CamelCase name ("JexSession") must be a class, a struct or a
  function of the sources.
Each name that is not there is printed with its page and line; the exit
status is 1 when there is any.
"""
import pathlib
import re
import sys

TOP_FOLDERS = ["platform", "Hostsys", "WindowsService", "C2JavaAPI", "jexlink", "tools",
               "wizard", "testing", "fuzz", "bench", "cmake"]
SOURCE_SUFFIXES = (".cpp", ".h", ".inc", ".def")
BACKTICKED = re.compile(r"`([^`\n]+)`")
PATH = re.compile(r"^(?:%s)(?:/[A-Za-z0-9_.+-]+)*/?$" % "|".join(TOP_FOLDERS))
MEMBER = re.compile(r"^([A-Za-z_]\w*)::(~?[A-Za-z_]\w*)(?:\(\))?$")
FUNCTION = re.compile(r"^([A-Za-z_]\w*)\(\)$")
CAMEL_CASE = re.compile(r"^[A-Z][a-z0-9]+[A-Z][A-Za-z0-9]*$")


class Sources:
    """What the sources of the tree define and name, read once."""

    def __init__(self, root):
        self.qualified = set()  # (owner, member) written "owner::member"
        self.called = set()  # names written "name("
        self.members = {}  # class or struct name: every name of a file that declares it
        for name in TOP_FOLDERS:
            for path in sorted((root / name).rglob("*")):
                if path.suffix in SOURCE_SUFFIXES and path.is_file():
                    self.read(path.read_text(errors="replace"))

    def read(self, text):
        self.qualified.update(re.findall(r"\b(\w+)::(~?\w+)", text))
        self.called.update(re.findall(r"\b(\w+)\s*\(", text))
        declared = re.findall(r"\b(?:class|struct)\s+(\w+)", text)
        if declared:
            words = set(re.findall(r"~?\w+", text))
            for owner in declared:
                self.members.setdefault(owner, set()).update(words)

    def has_member(self, owner, member):
        return (owner, member) in self.qualified or member in self.members.get(owner, ())

    def has_function(self, name):
        return name in self.called

    def has_type_or_function(self, name):
        return name in self.members or name in self.called


def problems(root, page, known):
    found = []
    for number, line in enumerate((root / page).read_text().splitlines(), 1):
        for name in BACKTICKED.findall(line):
            if PATH.match(name):
                if not (root / name).exists():
                    found.append(f"{page}:{number}: no file or folder {name}")
            elif member := MEMBER.match(name):
                if not known.has_member(member.group(1), member.group(2)):
                    found.append(f"{page}:{number}: no member {name}")
            elif function := FUNCTION.match(name):
                if not known.has_function(function.group(1)):
                    found.append(f"{page}:{number}: no function {name}")
            elif CAMEL_CASE.match(name):
                if not known.has_type_or_function(name):
                    found.append(f"{page}:{number}: no class or function {name}")
    return found


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    root = pathlib.Path(sys.argv[1])
    known = Sources(root)
    found = []
    for page in sys.argv[2:]:
        found += problems(root, page, known)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
