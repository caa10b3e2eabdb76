#!/usr/bin/python3
"""Doxygen's input filter for the public headers: their plain // comments read as documentation.

    doxygen_filter.py HEADER   (the filtered text on standard output)

The headers keep ordinary // comments, written for people reading the header; this filter maps
them to what Doxygen reads, without changing a line count:
- the opening block of the file describes the class the file is named after (CTesk.h: CTesk), or
  the file itself when it holds no such class (global.h); the include guard's #ifndef line carries
  the \\class or \\file command and its #define and #endif become empty lines, so the guard macro
  is not listed;
- a block of // lines before a declaration documents that declaration;
- a // comment after code on the same line documents that member;
- blocks before preprocessor lines, or inside a function body, stay plain comments.
Outside backquoted spans and indented code, the characters Doxygen or Markdown would read as
commands or markup (backslash, @, <, >, &, %, #, --) are escaped, so the text shows as written.
"""
import os
import re
import sys

ESCAPED = re.compile(r"(--|[\\@<>&%#]|\.(?=\.)|(?<=\.)\.)")
SPAN = re.compile(r"(`[^`]*`|\"[^\"]*\")")
GUARD = re.compile(r"^#ifndef\s+(\w+_H)\s*$")


def escaped(text):
    """The comment text with markup characters escaped outside `code spans` and "quotes", which
    Doxygen shows as written."""
    parts = SPAN.split(text)
    for index in range(0, len(parts), 2):
        parts[index] = ESCAPED.sub(r"\\\1", parts[index])
    text = "".join(parts)
    # A line that begins with + would start a list item.
    return re.sub(r"^(\s*)\+ ", r"\1\\+ ", text)


def comment_lines(text, in_code):
    """Each line's text escaped, except in indented code blocks (four blanks after a blank line)."""
    result = []
    previous_blank = True
    for line in text:
        body = line[1:] if line.startswith(" ") else line
        if body.strip() == "":
            in_code = False if not previous_blank else in_code
            previous_blank = True
            result.append(body)
            continue
        if body.startswith("    ") and (previous_blank or in_code):
            in_code = True
            result.append(body)
        else:
            in_code = False
            result.append(escaped(body))
        previous_blank = False
    return result


def filtered(lines, name):
    base = os.path.splitext(os.path.basename(name))[0]
    defines_class = any(re.match(r"^(class|struct)\s+%s\b" % re.escape(base), line) for line in lines)
    out = list(lines)
    # The opening block and the include guard.
    top = 0
    while top < len(lines) and lines[top].startswith("//"):
        top += 1
    guard = GUARD.match(lines[top]) if top < len(lines) else None
    if top and guard:
        for index, body in enumerate(comment_lines([line[2:] for line in lines[:top]], False)):
            out[index] = "///" + (" " + body if body else "")
        out[top] = "/// \\class %s" % base if defines_class else "/// \\file"
        if top + 1 < len(lines) and re.match(r"^#define\s+%s\s*$" % guard.group(1), lines[top + 1]):
            out[top + 1] = ""
        for index in range(len(lines) - 1, top + 1, -1):
            if lines[index].strip():
                if lines[index].startswith("#endif"):
                    out[index] = ""
                break
    # The other blocks, and comments after code.
    index = top + 1 if guard else 0
    while index < len(lines):
        line = lines[index]
        stripped = line.lstrip()
        if stripped.startswith("//"):
            start = index
            while index < len(lines) and lines[index].lstrip().startswith("//"):
                index += 1
            following = lines[index].lstrip() if index < len(lines) else ""
            if following and not following.startswith(("#", "}", "public:", "private:", "protected:")):
                indent = line[:len(line) - len(stripped)]
                texts = [lines[i].lstrip()[2:] for i in range(start, index)]
                for offset, body in enumerate(comment_lines(texts, False)):
                    out[start + offset] = indent + "///" + (" " + body if body else "")
            continue
        code, separator, comment = line.partition("//")
        if separator and code.strip() and code.count('"') % 2 == 0 and not code.rstrip().endswith(("{", "}")):
            out[index] = code + "///<" + (" " + escaped(comment.strip()) if comment.strip() else "")
        index += 1
    return out


def main():
    with open(sys.argv[1], encoding="utf-8") as file:
        lines = file.read().split("\n")
    sys.stdout.write("\n".join(filtered(lines, sys.argv[1])))


if __name__ == "__main__":
    main()
