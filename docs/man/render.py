#!/usr/bin/env python3
"""Builds one man page: SOURCE.scd with its "{{exit-codes}}" line replaced
by the table of docs/exit-codes.md, through scdoc.

  render.py SOURCE.scd EXIT-CODES.md OUTPUT
"""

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
        code, cause, printed, step = (escape(cell) for cell in cells)
        lines += ["*%s*" % code,
                  "\t%s. Printed: %s." % (cause[0].upper() + cause[1:], printed),
                  "",
                  "\t_Next:_ %s" % step,
                  ""]
    return "\n".join(lines)


def main(source, table, output):
    with open(source) as f:
        text = f.read()
    with open(table) as f:
        codes = exit_codes(f.read())
    text = text.replace("{{exit-codes}}\n", codes + "\n")
    with open(output, "wb") as out:
        subprocess.run(["scdoc"], input=text.encode(), stdout=out, check=True)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
