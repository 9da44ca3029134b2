"""The reference: the exit-code table holds every code the program ends
with, the ktqilnx man page prints that table and every option, and each
tool's man page covers each option its own help names."""

import os
import re
import subprocess

import harness
from harness.result import bin_dir

harness.only_runners("sim")

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CODES = [0, 1, 2, 4, 5, 6, 16, 17, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 48, 49, 50, 51,
         64, 65, 66, 67, 68, 69, 145, 146, 256]
OPTIONS = ["/s:", "/i:", "/2", "/d", "/m", "/b", "/a", "/e", "/k", "/c", "/x", "/n", "/1",
           "/q", "/r", "/h"]


def man_page(name):
    with open(os.path.join(os.path.dirname(os.path.abspath(bin_dir())), "man", name)) as page:
        return page.read()


def section(roff, title):
    start = roff.index(".SH %s\n" % title)
    end = roff.find("\n.SH ", start + 1)
    return roff[start:end if end >= 0 else len(roff)]


def plain(roff):
    """The words of the page without roff's font changes and escapes."""
    text = re.sub(r"\\f[BIRP]", "", roff)
    return text.replace("\\-", "-").replace("\\&", "").replace("\\\\", "\\")


class Reference(harness.MachineTestCase):

    def test_the_table_holds_every_exit_code_once(self):
        with open(os.path.join(SOURCE, "docs", "exit-codes.md")) as table:
            rows = [line.split("|")[1].strip() for line in table if re.match(r"^\| \d+ \|", line)]
        self.assertEqual([int(code) for code in rows], CODES)

    def test_the_ktqilnx_page_prints_the_table_and_every_option(self):
        roff = man_page("ktqilnx.1")
        status = plain(section(roff, "EXIT STATUS"))
        self.assertEqual([int(c) for c in re.findall(r"^(\d+)$", status, re.M)], CODES)
        self.assertIn("Writing a block failed. Printed: error line \"Unable to write block: "
                      "0x%08lX\\n\".", " ".join(status.split()))
        lines = plain(section(roff, "OPTIONS")).splitlines()
        # Each option heads a term: the line before an indented paragraph.
        terms = [term for line, after in zip(lines, lines[1:]) if after == ".RS 4"
                 for term in line.split(", ")]
        for option in OPTIONS:
            with self.subTest(option):
                self.assertTrue(any(term.startswith(option) for term in terms), terms)
        for title in ("PIECES", "A MISTYPED OPTION STILL ENDS WITH 0", "RECOVERY", "REHEARSING"):
            self.assertIn(".SH %s\n" % title, roff)

    def test_each_tool_page_covers_its_options(self):
        tools = {"mkrom": ("mkrom.1", ["--help"]), "rehearse": ("rehearse.1", ["--help"]),
                 "efirun": ("efirun.1", ["--help"]), "vpc": ("vpc.1", ["--help"])}
        for tool, (page, args) in tools.items():
            with self.subTest(tool):
                if not os.path.exists(os.path.join(bin_dir(), tool)):
                    continue  # efirun comes only with the EFI deliverable
                done = subprocess.run([os.path.join(os.path.abspath(bin_dir()), tool)] + args,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertEqual(done.returncode, 0, done.stderr)
                named = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]+|-o)\b", done.stdout.decode()))
                self.assertTrue(named)
                text = plain(man_page(page))
                for option in sorted(named):
                    self.assertIn(option, text, "%s(%s) lacks %s" % (tool, page, option))
