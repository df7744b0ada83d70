#!/usr/bin/env python3
"""Every relative link of the README and of docs/ must resolve: the file
or folder it names exists inside the repository, and a #anchor names a
heading of the page it points into (as the page's renderer makes anchors
of headings).  So must every path in the first column of the README's
layout tables (`<name>` standing for any name).  Prints one line per
broken link or path and exits 1.

    doc_links.py <repository>
"""
import glob
import os
import re
import sys

FENCE = re.compile(r"^\s*(```|~~~)")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
INLINE_LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
LINK_DEFINITION = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s|$)")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def prose_lines(path):
    """(number, line) of every line outside fenced code blocks."""
    fence = None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            m = FENCE.match(line)
            if m:
                if fence is None:
                    fence = m.group(1)
                elif m.group(1) == fence:
                    fence = None
                continue
            if fence is None:
                yield number, line.rstrip("\n")


def slug(heading):
    """The anchor a heading gets: its text without markup, lower case,
    punctuation but '-' and '_' dropped, each space a '-'."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)
    text = text.replace("`", "").replace("*", "")
    text = re.sub(r"[^\w\- ]", "", text.lower())
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        count, names = {}, set()
        for _, line in prose_lines(path):
            m = HEADING.match(line)
            if m:
                # a repeated heading's anchors: name, name-1, name-2...
                base = slug(m.group(2))
                n = count.get(base, 0)
                count[base] = n + 1
                names.add(f"{base}-{n}" if n else base)
        cache[path] = names
    return cache[path]


def links(path):
    for number, line in prose_lines(path):
        m = LINK_DEFINITION.match(line)
        if m:
            yield number, m.group(1)
            continue
        for m in INLINE_LINK.finditer(CODE_SPAN.sub("", line)):
            yield number, m.group(1)


def broken(root, page):
    for number, target in links(page):
        if SCHEME.match(target):
            continue  # another site's, or mail
        name, _, anchor = target.partition("#")
        dest = os.path.normpath(os.path.join(os.path.dirname(page), name)) if name else page
        where = f"{os.path.relpath(page, root)}:{number}: {target}"
        if os.path.relpath(dest, root).startswith(".."):
            yield f"{where}: outside the repository"
        elif not os.path.exists(dest):
            yield f"{where}: no such file"
        elif anchor and dest.endswith(".md") and anchor not in anchors(dest):
            yield f"{where}: no heading #{anchor} in {os.path.relpath(dest, root)}"


def missing_layout_paths(root, readme):
    """The layout's paths that name nothing: under the heading Layout,
    each table row's first cell."""
    inside = False
    for number, line in prose_lines(readme):
        m = HEADING.match(line)
        if m:
            inside = slug(m.group(2)) == "layout"
            continue
        if not inside or not line.startswith("|") or re.match(r"^\|[\s:|-]*$", line):
            continue
        for path in re.findall(r"`([^`]+)`", line.split("|")[1]):
            pattern = re.sub(r"<[^>]+>", "*", path)
            if not glob.glob(os.path.join(root, pattern)):
                yield f"README.md:{number}: the layout names {path}, which is not there"


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: doc_links.py <repository>")
    root = os.path.realpath(sys.argv[1])
    pages = [os.path.join(root, "README.md")]
    for folder, _, files in os.walk(os.path.join(root, "docs")):
        pages += [os.path.join(folder, f) for f in sorted(files) if f.endswith(".md")]
    bad = [line for page in pages for line in broken(root, page)]
    bad += missing_layout_paths(root, pages[0])
    for line in bad:
        print(line)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
