#!/usr/bin/python3
"""Checks that the built pages carry the sources' own words, so that a filter or hook that quietly
stopped reading the comments fails as loudly as a warning does.

    check_pages.py DOCS_FOLDER HEADER...

Each header's opening comment line must be on the page of the class the header is named after,
or of the header itself; the tesk module's first docstring line must be on its Python page.
"""
import html
import os
import re
import sys


def page_text(path):
    with open(path, encoding="utf-8") as file:
        text = re.sub(r"<script.*?</script>", " ", file.read(), flags=re.S)
    return " ".join(html.unescape(re.sub(r"<[^>]+>", " ", text)).split())


def opening_words(header):
    """The header's first comment line, as plain words."""
    with open(header, encoding="utf-8") as file:
        first = file.readline()
    return " ".join(first.lstrip("/").split())


def main():
    docs, headers = sys.argv[1], sys.argv[2:]
    missing = []
    for header in headers:
        base = os.path.splitext(os.path.basename(header))[0]
        page = os.path.join(docs, "cpp", "class%s.html" % base)
        if not os.path.exists(page):
            page = os.path.join(docs, "cpp", "%s_8h.html" % base)
        words = opening_words(header)
        if not os.path.exists(page) or words not in page_text(page):
            missing.append("%s: %r not on %s" % (os.path.basename(header), words, page))
    import tesk
    words = " ".join(tesk.__doc__.strip().splitlines()[0].split())
    if words not in page_text(os.path.join(docs, "python", "tesk.html")):
        missing.append("tesk: %r not on python/tesk.html" % words)
    for line in missing:
        print("check_pages.py: " + line, file=sys.stderr)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
