"""The reference: the exit-code table holds every code the program ends
with and names every line the program prints with it, the ktqilnx man page
prints that table and every option, and each tool's man page covers each
option its own help names."""

import json
import os
import re
import subprocess

import harness
from harness.result import bin_dir
from harness.runners import vpc

harness.only_runners("sim", "vpc")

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


def exit_code_rows():
    """{code: the table's "What is printed" cell}."""
    with open(os.path.join(SOURCE, "docs", "exit-codes.md")) as table:
        cells = [line.strip().strip("|").split("|") for line in table
                 if re.match(r"^\| \d+ \|", line)]
    return {int(cell[0]): cell[2] for cell in cells}


def quoted_patterns(cell):
    """Each text the cell quotes, as a pattern for a printed line."""
    patterns = []
    for text in re.findall(r'"([^"]*)"', cell):
        pattern = re.escape(text[:-2] if text.endswith("\\n") else text)
        for conversion, match in (("%08lX", "[0-9A-F]{8}"), ("%X", "[0-9A-F]+"), ("%s", ".+")):
            pattern = pattern.replace(re.escape(conversion), match)
        patterns.append(re.compile(pattern + "$"))
    return patterns


def printed_lines(stdout):
    """What a run printed besides the banner and the progress display, each
    error line without its "ERROR: "."""
    lines = []
    for line in re.split(r"[\r\n]", stdout):
        if not line.strip() or line.startswith(("VRX Firmware", "Copyright")):
            continue
        if re.match(r" (Reading|Writing|Erasing|Verifying) (file|flash) *\.+ ", line):
            continue
        lines.append(line[len("ERROR: "):] if line.startswith("ERROR: ") else line)
    return lines


# Runs that end with a code: (code, machine.conf lines, arguments, vpc's
# options). host_fault is served by ktqisim only; vpc refuses the calls the
# Linux backend makes.
FIRMWARE_RUNS = [
    (2, [("no_header", 1)], ["/s:x.rom"], ()),
    (4, [], ["/i:other.rom"], ()),
    (5, [], ["/i:broken.rom"], ()),
    (6, [], ["/i:eight.rom", "/k"], ()),
    (48, [], ["/i:missing.rom"], ()),
    (49, [], ["/i:short.rom"], ()),
    (50, [], ["/s:nowhere/x.rom"], ()),
    (64, [("fault", "open 1 status=1")], ["/s:x.rom"], ()),
    (65, [("fault", "close 1 status=1")], ["/s:x.rom"], ()),
    (66, [("fault", "read 5 status=1")], ["/s:x.rom"], ()),
    (66, [("fault", "read 1 status=1")], ["/s:x.rom"], ()),
    (67, [("fault", "erase 2 status=1")], ["/i:new.rom"], ()),
    (68, [("fault", "write 2 status=1")], ["/i:new.rom"], ()),
    (68, [("fault", "write 2 status=1")], ["/2"], ()),
    (68, [("fault", "write 2 status=1")], ["/d:new.rom"], ()),
    (69, [("fault", "write 2 flip")], ["/i:new.rom"], ()),
    (145, [("fault", "select 1 status=1")], ["/2"], ()),
    (146, [("fault", "diag 1 status=1")], ["/d:new.rom"], ()),
]
RUNS = {
    "sim": FIRMWARE_RUNS + [
        (16, [("host_fault", "LoadDriver 1")], ["/s:x.rom"], ()),
        (17, [("host_fault", "UnloadDriver 1")], ["/s:x.rom"], ()),
        (32, [("host_fault", "InitMemoryManager 1")], ["/s:x.rom"], ()),
        (33, [("host_fault", "CloseMemoryManager 1")], ["/s:x.rom"], ()),
        (34, [("host_fault", "MemAlloc 1")], ["/i:new.rom"], ()),
        (34, [("host_fault", "MemAlloc 2")], ["/i:new.rom"], ()),
        (34, [("host_fault", "MemAlloc 4")], ["/i:new.rom"], ()),
        (35, [("host_fault", "MemFree 1")], ["/i:new.rom"], ()),
        (35, [("host_fault", "MemFree 2")], ["/i:new.rom"], ()),
        (36, [("host_fault", "AllocPhysMem 1")], ["/s:x.rom"], ()),
        (37, [("host_fault", "FreePhysMem 1")], ["/s:x.rom"], ()),
        (38, [("host_fault", "MapPhysMem 1")], ["/s:x.rom"], ()),
        (39, [("host_fault", "UnmapPhysMem 1")], ["/s:x.rom"], ()),
        (40, [("host_fault", "MapPhysMem 2")], ["/s:x.rom"], ()),
        (41, [("host_fault", "UnmapPhysMem 2")], ["/s:x.rom"], ()),
        (51, [("host_fault", "FlushFileToDisk 1")], ["/s:x.rom"], ()),
    ],
    "vpc": FIRMWARE_RUNS + [
        (16, [], ["/s:x.rom"], ("--refuse", "iopl")),
        (32, [], ["/s:x.rom"], ("--refuse", "devmem")),
        (36, [], ["/s:x.rom"], ("--refuse", "mlock")),
        # The strict kernel, and no frame to prove: the scan stops at 1 MB.
        (36, [], ["/s:x.rom"], ("--refuse", "frames")),
    ],
}


class ExitCodes(harness.MachineTestCase):

    def test_the_table_names_what_each_code_prints(self):
        rows = exit_code_rows()
        for code, conf, args, options in RUNS[harness.runner_name()]:
            with self.subTest(code=code, conf=conf, args=args, options=options):
                machine = self.valid_machine(conf=conf)
                flash = machine.region("primary")
                eight = bytearray(machine.image(seed=2))
                for chunk in range(8):
                    eight[chunk * 4096:chunk * 4096 + 16] = (b"VRXNCBLK" + bytes(4) +
                                                             (256).to_bytes(4, "little"))
                broken = bytearray(machine.image(seed=3))
                broken[machine.rom_size - 100] ^= 1
                for name, data in (("new.rom", machine.image(seed=1)),
                                   ("short.rom", flash[:100000]),
                                   ("other.rom", machine.image(seed=1, rom_id=b"OTHER123")),
                                   ("broken.rom", bytes(broken)), ("eight.rom", bytes(eight))):
                    machine.write(name, data)
                if options:
                    result = vpc.run(machine, args, options=options)
                else:
                    result = self.run_program(machine, args)
                self.assertEqual(result.code, code, result)
                patterns = quoted_patterns(rows[code])
                lines = printed_lines(result.stdout)
                self.assertTrue(lines, result)
                for line in lines:
                    self.assertTrue(any(p.match(line) for p in patterns),
                                    "exit code %d: the table does not name %r" % (code, line))


class Reference(harness.MachineTestCase):

    def setUp(self):
        super().setUp()
        if harness.runner_name() != "sim":
            self.skipTest("the pages and the table are the same for every runner")

    def test_the_table_holds_every_exit_code_once(self):
        with open(os.path.join(SOURCE, "docs", "exit-codes.md")) as table:
            rows = [line.split("|")[1].strip() for line in table if re.match(r"^\| \d+ \|", line)]
        self.assertEqual([int(code) for code in rows], CODES)

    def test_the_ktqilnx_page_prints_the_table_and_every_option(self):
        roff = man_page("ktqilnx.8")
        status = plain(section(roff, "EXIT STATUS"))
        self.assertEqual([int(c) for c in re.findall(r"^(\d+)$", status, re.M)], CODES)
        self.assertIn("Writing a block failed. Printed: error line \"Unable to write block: "
                      "0x%08lX\".", " ".join(status.split()))
        lines = plain(section(roff, "OPTIONS")).splitlines()
        # Each option heads a term: the line before an indented paragraph.
        terms = [term for line, after in zip(lines, lines[1:]) if after == ".RS 4"
                 for term in line.split(", ")]
        for option in OPTIONS:
            with self.subTest(option):
                self.assertTrue(any(term.startswith(option) for term in terms), terms)
        for title in ("PIECES", "A MISTYPED OPTION STILL ENDS WITH 0", "RECOVERY", "REHEARSING"):
            self.assertIn(".SH %s\n" % title, roff)

    def test_the_readme_and_machine_conf_show_the_same_complete_machine(self):
        with open(os.path.join(SOURCE, "README.md")) as readme:
            text = readme.read()
        shown = re.search(r"\n\n((?:    \w+ = [^\n]*\n)+)",
                          text[text.index("A complete `machine.conf`"):])
        readme_conf = "".join(line[4:] + "\n" for line in shown.group(1).splitlines())
        page = man_page("machine.conf.5")
        example = section(page, "EXAMPLE")
        page_conf = plain(example[example.index(".nf\n") + 4:example.index(".fi\n")])
        page_conf = "".join(line.strip() + "\n" for line in page_conf.splitlines() if "=" in line)
        self.assertEqual(page_conf, readme_conf)
        machine = self.machine()
        machine.write("machine.conf", readme_conf.encode())
        machine.write("new.rom", b"\xff" * 512 * 1024)
        done = subprocess.run([os.path.join(os.path.abspath(bin_dir()), "mkrom"),
                               "--check", "new.rom", "--machine", ".", "--json"], cwd=machine.path,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertIn(done.returncode, (0, 1), done.stderr)
        self.assertEqual(len(json.loads(done.stdout.decode())["blocks"]), 9)

    def test_every_tool_answers_help_and_version_alike(self):
        """--help and --version anywhere before "--": the usage text, or
        "NAME (ktqi) VERSION" with the project's version, on standard output,
        and 0. ktqiprobe runs under vpc, as everywhere."""
        with open(os.path.join(SOURCE, "CMakeLists.txt")) as cmake:
            version = re.search(r"^project\(ktqi VERSION ([0-9.]+) ", cmake.read(), re.M).group(1)
        machine = self.machine()
        for tool in ("rehearse", "mkrom", "vpc", "winrun", "efirun", "ktqiprobe"):
            if not os.path.exists(os.path.join(bin_dir(), tool)):
                continue  # winrun, efirun and ktqiprobe come with the 32-bit deliverables
            for args in (["--help"], ["--version"], ["--machine", "x", "--version"]):
                with self.subTest(tool=tool, args=args):
                    command = [os.path.join(os.path.abspath(bin_dir()), tool)] + args
                    if tool == "ktqiprobe":
                        command = [os.path.join(os.path.abspath(bin_dir()), "vpc"), "--machine",
                                   machine.path, "--"] + command
                    done = subprocess.run(command, cwd=machine.path, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    self.assertEqual((done.returncode, done.stderr.decode()), (0, ""))
                    if args[-1] == "--version":
                        self.assertEqual(done.stdout.decode(), "%s (ktqi) %s\n" % (tool, version))
                    else:
                        self.assertIn(tool, done.stdout.decode().split("\n")[0])
                        self.assertIn("--version", done.stdout.decode())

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
                text = plain(section(man_page(page), "OPTIONS"))
                for option in sorted(named):
                    self.assertIn(option, text,
                                  "%s(%s) lacks %s under OPTIONS" % (tool, page, option))

    def test_every_page_is_whole_and_names_only_pages_that_ship(self):
        """SEE ALSO names only the pages built here; EXIT STATUS shows no
        C escape; the footer carries the version of debian/changelog."""
        with open(os.path.join(SOURCE, "debian", "changelog")) as changelog:
            version = re.match(r"\S+ \(([^)]+)\)", changelog.readline()).group(1)
        pages = sorted(name for name in os.listdir(os.path.join(SOURCE, "docs", "man"))
                       if name.endswith(".scd"))
        shipped = {name[:-len(".scd")] for name in pages}
        for name in pages:
            with self.subTest(name):
                roff = man_page(name[:-len(".scd")])
                self.assertRegex(roff,
                                 r'\n\.TH "[^"]+" "\d" "[^"]*" "ktqi %s" ' % re.escape(version))
                named = re.findall(r"([\w.-]+)\((\d)\)", plain(section(roff, "SEE ALSO")))
                self.assertTrue(named)
                self.assertEqual(["%s(%s)" % n for n in named
                                  if "%s.%s" % n not in shipped], [])
                if ".SH EXIT STATUS\n" in roff:
                    self.assertNotIn("\\n", plain(section(roff, "EXIT STATUS")))

    def test_the_versions_of_the_programs_are_stated(self):
        """ktqilnx is 1.25, ktqiefi and ktqiwin 1.26, as each one's banner says."""
        statement = "ktqilnx is version 1.25; ktqiefi and ktqiwin are version 1.26"
        with open(os.path.join(SOURCE, "README.md")) as readme:
            self.assertIn(statement, " ".join(readme.read().split()))
        self.assertIn(statement, " ".join(plain(man_page("ktqilnx.8")).split()))
