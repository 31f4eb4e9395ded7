#!/usr/bin/env python3
"""Checks that every relative link of README.md and docs/*.md names a file that exists.

Usage: scripts/check_links.py [FILE...] (default: README.md and docs/*.md of this checkout).
Links inside code (fenced blocks and `spans`) are not links and are skipped; a link to a
web address or to an anchor of the same page is not checked. Prints each broken link with
its file and line and exits with status 1 when there is one.
"""
import pathlib
import re
import sys

LINK = re.compile(r"!?\[([^\]]*)\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
CODE_SPAN = re.compile(r"`+[^`]*`+")
EXTERNAL = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def broken_links(path):
    """Yields (line number, link text) of each relative link of path to a missing file."""
    fenced = False
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if line.lstrip().startswith(("```", "~~~")):
            fenced = not fenced
            continue
        if fenced:
            continue
        for match in LINK.finditer(CODE_SPAN.sub("", line)):
            target = match.group(2)
            if EXTERNAL.match(target) or target.startswith("#"):
                continue
            name = target.split("#", 1)[0]
            if not (path.parent / name).exists():
                yield number, match.group(0)


def main(args):
    root = pathlib.Path(__file__).resolve().parent.parent
    files = [pathlib.Path(a) for a in args] or [root / "README.md", *sorted((root / "docs").glob("*.md"))]
    bad = 0
    for path in files:
        for number, text in broken_links(path):
            print(f"{path}:{number}: broken link {text}", file=sys.stderr)
            bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
