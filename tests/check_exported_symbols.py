#!/usr/bin/env python3
"""The shared library exports only what its installed headers declare.

Usage: check_exported_symbols.py LIBRARY --public HEADER... --internal HEADER...

Two rules, over the dynamic symbols the library defines (nm -D --defined-only, demangled):
- a strong symbol (a function, variable or table the library itself defines) belongs to a name
  the installed headers use: `CImage::loadFromFile(QString)` to CImage, `aout` to aout;
- no symbol, strong or weak (the template instances the compiler emits, Qt's and the standard
  library's among them), names anything the internal headers declare at namespace scope, so that
  `QList<SpecificationTerm>`'s members stay as private as SpecificationTerm itself.
Symbols in tesk_testing::, the tests' hooks into internal units, are left out.
Prints every offending symbol and exits 1 when there is one.
"""
import argparse
import re
import subprocess
import sys

IDENTIFIER = re.compile(r"[A-Za-z_]\w*")
# What the demangler puts before the entity a symbol belongs to.
PREFIXES = ("typeinfo name for ", "typeinfo for ", "vtable for ", "VTT for ", "construction vtable for ",
            "guard variable for ", "non-virtual thunk to ", "virtual thunk to ", "covariant return thunk to ")


TEST_HOOKS = "tesk_testing::"


def without_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def identifiers(paths):
    names = set()
    for path in paths:
        with open(path, encoding="utf-8") as file:
            names.update(IDENTIFIER.findall(without_comments(file.read())))
    return names


def declared_at_namespace_scope(paths):
    """Types, namespaces, functions and variables an internal header declares: the names after
    struct/class/enum/namespace, and the name of every unindented declaration (class members and
    function bodies are indented in this code base)."""
    names = set()
    for path in paths:
        with open(path, encoding="utf-8") as file:
            text = without_comments(file.read())
        text = text.replace('__attribute__((visibility("hidden")))', " ")
        names.update(re.findall(r"\b(?:struct|class|enum(?:\s+class)?|namespace|using)\s+([A-Za-z_]\w*)", text))
        for line in text.splitlines():
            if not line or line[0].isspace() or line[0] in "#{}" or line.startswith(("template", "namespace")):
                continue
            declared = re.search(r"([A-Za-z_]\w*)\s*(?:\(|\[|=|;)", line)
            if declared:
                names.add(declared.group(1))
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("library")
    parser.add_argument("--public", nargs="+", required=True)
    parser.add_argument("--internal", nargs="+", required=True)
    arguments = parser.parse_args()

    public = identifiers(arguments.public)
    internal = declared_at_namespace_scope(arguments.internal) - public
    listing = subprocess.run(["nm", "-D", "--defined-only", "-C", arguments.library],
                             capture_output=True, text=True, check=True).stdout
    offending = []
    symbols = 0
    for line in listing.splitlines():
        fields = line.split(None, 2)
        if len(fields) != 3:
            continue
        symbols += 1
        kind, symbol = fields[1], fields[2]
        # The tests' hooks into internal units (band heights, say) are exported on purpose, in a
        # namespace of their own that no installed header declares.
        if symbol.startswith(TEST_HOOKS):
            continue
        # AddressSanitizer's one-definition-rule markers of the library's globals.
        if symbol.startswith("__odr_asan"):
            continue
        named = set(IDENTIFIER.findall(symbol)) & internal
        if named:
            offending.append("%s  (internal: %s)" % (symbol, ", ".join(sorted(named))))
            continue
        if kind in "TDBR":
            entity = symbol
            for prefix in PREFIXES:
                if entity.startswith(prefix):
                    entity = entity[len(prefix):]
            owner = IDENTIFIER.match(entity)
            if not owner or owner.group(0) not in public:
                offending.append("%s  (not declared in an installed header)" % symbol)
    if symbols == 0 or not internal:
        print("nothing to check: %d symbols, %d internal names" % (symbols, len(internal)))
        return 1
    for symbol in offending:
        print(symbol)
    return 1 if offending else 0


if __name__ == "__main__":
    sys.exit(main())
