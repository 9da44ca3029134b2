#!/usr/bin/env python3
"""Builds one man page: SOURCE.scd with its "{{exit-codes}}" line replaced
by the table of docs/exit-codes.md and the package version of
debian/changelog in its footer, through scdoc.

  render.py SOURCE.scd EXIT-CODES.md CHANGELOG OUTPUT
"""

import re
import subprocess
import sys


def escape(text):
    for plain, escaped in (("\\", "\\\\"), ("*", "\\*"), ("_", "\\_")):
        text = text.replace(plain, escaped)
    return text


def exit_codes(table):
    """Each row as a code with three indented lines: cause, what is
    printed, what to do next."""
    lines = []
    for row in table.splitlines():
        cells = [cell.strip().replace("`", "") for cell in row.strip().strip("|").split("|")]
        if len(cells) != 4 or not cells[0].isdigit():
            continue
        # A reader sees the line, not the C string's line ends.
        cells[2] = cells[2].replace("\\n", "")
        code, cause, printed, step = (escape(cell) for cell in cells)
        lines += ["*%s*" % code,
                  "\t%s. Printed: %s." % (cause[0].upper() + cause[1:], printed),
                  "",
                  "\t_Next:_ %s" % step,
                  ""]
    return "\n".join(lines)


def main(source, table, changelog, output):
    with open(source) as f:
        text = f.read()
    with open(table) as f:
        codes = exit_codes(f.read())
    with open(changelog) as f:
        version = re.match(r"\S+ \(([^)]+)\)", f.readline()).group(1)
    text = text.replace("{{exit-codes}}\n", codes + "\n")
    # The title line's first text is the footer's.
    text = re.sub(r'^(\S+\(\d\) )"ktqi"', r'\1"ktqi %s"' % version, text, count=1)
    with open(output, "wb") as out:
        subprocess.run(["scdoc"], input=text.encode(), stdout=out, check=True)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    main(*sys.argv[1:])
