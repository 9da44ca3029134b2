"""ktqiprobe, always under vpc: it captures a machine's flash layout, boot
status, region selection and DMI strings into a machine.conf that rebuilds
the same machine, sends only the program's read-only queries, refuses the
tables the program refuses with the program's message, writes nothing but
the file asked for, and refuses every argument it does not know."""

import os
import shlex
import subprocess

import harness
from harness.machine import format_blocks
from harness.result import bin_dir, run_process
from harness.runners import vpc

harness.only_runners("vpc")

HEADER = ("# Captured by ktqiprobe from the firmware's flash interface, by read-only\n"
          "# queries. Save the flash beside it: ktqilnx /s:primary.rom\n")
# Open, the ROM ID's kilobyte, boot status, region selection, the four DMI
# strings, close: what ktqilnx itself sends to learn the same.
QUERIES = [(0x20, 0), (0x21, 0), (0x26, 0), (0x25, 0), (0x28, 0x09), (0x28, 0x19),
           (0x28, 0x29), (0x28, 0x39), (0x24, 0)]
BLOCKS = [(0xC0000, 0x20000), (0xE0000, 0x10000), (0xF0000, 0x8000), (0xF8000, 0x8000)]
LAYOUT = [("rom_kb", 256), ("blocks", format_blocks(BLOCKS)), ("boot_blocks", 2),
          ("header_offset", "0x1234"), ("request_offset", 40), ("table_segment", "0xD000"),
          ("smi_port", "0x2E"), ("layout_pointer_offset", "0x40"), ("layout_offset", "0x300"),
          ("block_table_offset", "0x800")]
CAPTURED = HEADER + (
    "rom_kb = 256\n"
    "blocks = 0x000C0000:0x20000,0x000E0000:0x10000,0x000F0000:0x8000,0x000F8000:0x8000\n"
    "boot_blocks = 2\n"
    "header_offset = 0x1234\n"
    "request_offset = 40\n"
    "table_segment = 0xD000\n"
    "smi_port = 0x2E\n"
    "layout_pointer_offset = 0x40\n"
    "layout_offset = 0x300\n"
    "block_table_offset = 0x800\n"
    "booted = primary\n"
    "selected = primary\n"
    "dmi_machine_type =\n"
    "dmi_box_serial =\n"
    "dmi_asset_tag =\n"
    "dmi_unique_id =\n")


def probe():
    return os.path.join(os.path.abspath(bin_dir()), "ktqiprobe")


class Capture(harness.MachineTestCase):

    def test_captures_the_layout_by_read_only_queries(self):
        machine = self.valid_machine(conf=LAYOUT)
        before = machine.region("primary")
        result = vpc.run(machine, [], target=probe())
        self.assertEqual((result.code, result.stderr), (0, ""), result)
        self.assertEqual(result.stdout, CAPTURED)
        self.assertEqual([(e["cmd"], e["sub"]) for e in machine.log()], QUERIES)
        self.assertEqual(machine.region("primary"), before)
        self.assertFalse(machine.has_file("state"))

    def test_captures_boot_status_selection_and_dmi_strings(self):
        """The captured machine answers /m /b /a /e and /2 as the real one."""
        state = [("booted", "secondary"), ("selected", "secondary"),
                 ("dmi_machine_type", "KT-2000 Desktop"),
                 ("dmi_box_serial", "a\\b\\x07 # not a comment"),
                 ("dmi_asset_tag", "\\x20padded\\x20"), ("dmi_unique_id", "")]
        real = self.valid_machine(conf=state)
        real.write_region("secondary", real.image(seed=3))
        result = vpc.run(real, [], target=probe())
        self.assertEqual((result.code, result.stderr), (0, ""), result)
        self.assertTrue(result.stdout.endswith(
            "booted = secondary\n"
            "selected = secondary\n"
            "dmi_machine_type = KT-2000 Desktop\n"
            "dmi_box_serial = a\\x5Cb\\x07 # not a comment\n"
            "dmi_asset_tag = \\x20padded\\x20\n"
            "dmi_unique_id =\n"), result.stdout)
        capture = self.machine(files={"primary.rom": real.region("primary"),
                                      "secondary.rom": real.region("secondary")})
        capture.write("machine.conf", result.stdout.encode())
        runs = [(m, args, None) for args in (["/m", "/b", "/a", "/e"], ["/2"])
                for m in (real, capture)]
        results = self.run_batch(runs)
        for pair in (results[0:2], results[2:4]):
            self.assertEqual([(r.code, r.stdout) for r in pair[1:]],
                             [(pair[0].code, pair[0].stdout)])
        self.assertIn("Machine Type/Model is KT-2000 Desktop", results[0].stdout)

    def test_a_refused_query_leaves_its_key_out(self):
        cases = [("boot 1 status=1", "# booted: the firmware refused the query\n"
                                     "selected = primary\n"),
                 ("select 1 status=1", "booted = primary\n"
                                       "# selected: the firmware refused the query\n"),
                 ("dmi 3 status=1", "dmi_box_serial =\n"
                                    "# dmi_asset_tag: the firmware refused the query\n"
                                    "dmi_unique_id =\n")]
        for fault, lines in cases:
            with self.subTest(fault=fault):
                machine = self.valid_machine(conf=[("fault", fault)])
                result = vpc.run(machine, [], target=probe())
                self.assertEqual((result.code, result.stderr), (0, ""), result)
                self.assertIn(lines, result.stdout)

    def test_writes_nothing_but_the_file_asked_for(self):
        """Run in the directory of the machine it captures, the read-only
        capture leaves region files and state as they were (here: none)."""
        real = self.machine(conf=LAYOUT)
        result = run_process(vpc.command(real, ["-o", "probe.conf"], target=probe()),
                             real.path)
        self.assertEqual(result.code, 0, result)
        self.assertEqual(sorted(os.listdir(real.path)),
                         ["commands.log", "machine.conf", "probe.conf"])

    def test_default_layout(self):
        machine = self.valid_machine()
        result = vpc.run(machine, [], target=probe())
        self.assertEqual(result.code, 0, result)
        blocks = ",".join("0x%08X:0x10000" % (0x80000 + i * 0x10000) for i in range(8))
        self.assertEqual(result.stdout, HEADER + (
            "rom_kb = 512\nblocks = %s\nboot_blocks = 1\nheader_offset = 0x4000\n"
            "request_offset = 16\ntable_segment = 0xE000\nsmi_port = 0xB2\n"
            "layout_pointer_offset = 0x100\nlayout_offset = 0x110\n"
            "block_table_offset = 0x200\nbooted = primary\nselected = primary\n"
            "dmi_machine_type =\ndmi_box_serial =\ndmi_asset_tag =\ndmi_unique_id =\n" % blocks))

    def test_two_commands_give_a_machine_to_rehearse_on(self):
        """ktqiprobe -o machine.conf and ktqilnx /s:primary.rom in a fresh
        directory make a machine on which a save gives the same flash."""
        real = self.valid_machine(conf=LAYOUT)
        capture = self.machine()
        os.remove(os.path.join(capture.path, "machine.conf"))
        # Run there as on the real machine: vpc gives the program its
        # working directory and nothing else.
        for target, args in ((probe(), ["-o", "machine.conf"]), (None, ["/s:primary.rom"])):
            result = run_process(vpc.command(real, args, target=target), capture.path)
            self.assertEqual(result.code, 0, result)
        with open(os.path.join(capture.path, "machine.conf")) as conf:
            self.assertEqual(conf.read(), CAPTURED)
        self.assertEqual(capture.file("primary.rom"), real.region("primary"))
        result = vpc.run(capture, ["/s:again.rom"])
        self.assertEqual(result.code, 0, result)
        self.assertEqual(capture.file("again.rom"), real.region("primary"))
        self.assertEqual([(e["addr"], e["len"]) for e in capture.log() if e["name"] == "read"][:1],
                         [(0xFFC00, 0x400)])

    def test_the_readme_walkthrough_on_a_real_image(self):
        """A machine whose flash is Debian's SeaBIOS, captured in two
        commands; mkrom --check refuses SeaBIOS itself as the new image
        (its boot-block sum is not 0 here) and advises a command; the image
        that command makes, ktqilnx flashes on the captured machine."""
        seabios = "/usr/share/seabios/bios.bin"
        if not os.path.exists(seabios):
            self.skipTest("seabios is not installed (scripts/setup)")
        with open(seabios, "rb") as f:
            raw = f.read()
        blocks = [(0xE0000 + i * 0x4000, 0x4000) for i in range(8)]
        real = self.machine(conf=[("rom_kb", 128), ("blocks", format_blocks(blocks)),
                                  ("boot_blocks", 2)], primary=raw)
        capture = self.machine(files={"new.rom": raw})
        os.remove(os.path.join(capture.path, "machine.conf"))
        for target, args in ((probe(), ["-o", "machine.conf"]), (None, ["/s:primary.rom"])):
            result = run_process(vpc.command(real, args, target=target), capture.path)
            self.assertEqual(result.code, 0, result)
        mkrom = os.path.join(os.path.abspath(bin_dir()), "mkrom")
        check = subprocess.run([mkrom, "--check", "new.rom", "--machine", capture.path],
                               cwd=capture.path, stdout=subprocess.PIPE, text=True)
        self.assertEqual(check.returncode, 1, check.stdout)
        advice = [line for line in check.stdout.splitlines() if line.startswith("advice")]
        self.assertEqual(len(advice), 1, check.stdout)
        command = advice[0].split("anyway: ", 1)[1].split(", then", 1)[0]
        made = subprocess.run([mkrom] + shlex.split(command)[1:], cwd=capture.path,
                              stdout=subprocess.PIPE, text=True)
        self.assertEqual(made.returncode, 0, made.stdout)
        result = vpc.run(capture, ["/i:fixed.rom"])
        self.assertEqual(result.code, 0, result)
        self.assertEqual(capture.region("primary"), capture.file("fixed.rom"))

    def test_refuses_what_it_does_not_know(self):
        machine = self.valid_machine()
        for args, named in ((["--bogus"], "--bogus"), (["x"], "x"), (["-o"], "-o"),
                            (["-o", "a", "-o", "b"], "-o"), (["/s:x.rom"], "/s:x.rom"),
                            (["-O", "a"], "-O")):
            with self.subTest(args=args):
                result = vpc.run(machine, args, target=probe())
                self.assertEqual((result.code, result.stdout), (2, ""), result)
                self.assertTrue(result.stderr.startswith(
                    "ktqiprobe: unknown argument '%s'\nusage: ktqiprobe [-o FILE]\n" % named),
                    result)
                self.assertFalse(machine.has_file("a"))
                self.assertFalse(machine.has_file("b"))
                self.assertEqual(machine.log(), [])

    def test_refuses_the_tables_the_program_refuses(self):
        """Each with ktqilnx's own message, before any command."""
        in_f000 = [("table_segment", "0xF000"), ("layout_offset", "0x5000"),
                   ("layout_pointer_offset", "0x5100")]
        cases = [
            ([("no_header", 1)], "ASF Signature not found"),
            ([("request_offset", "13")], "ASF header overlaps the flash request block"),
            ([("poke", "0xE0100 FCFF0000")],
             "Flash layout table does not fit in the table segment"),
            (in_f000 + [("block_table_offset", "0x4014")],
             "Block table overlaps the flash request block"),
            ([("table_segment", "0xF000"), ("layout_pointer_offset", "0x401D")],
             "Flash layout pointer overlaps the flash request block"),
            ([("table_rom_kb", "256")], "Flash block 0x00080000 does not lie inside the ROM"),
            ([("poke", "0xE0200 0000")], "Block table is empty"),
            ([("blocks", "0x80000:0x7FC00,0xFFC00:0x200,0xFFE00:0x200")],
             "Flash block 0x000FFC00 is not a whole number of kilobytes"),
        ]
        machines = [self.valid_machine(conf=conf) for conf, _ in cases]
        programs = vpc.run_batch([(m, ["/m"], None) for m in machines])
        for (conf, message), machine, program in zip(cases, machines, programs):
            with self.subTest(message=message):
                self.assertIn("ERROR: %s\n" % message, program.stdout)
                result = vpc.run(machine, [], target=probe())
                self.assertEqual((result.code, result.stdout, result.stderr),
                                 (1, "", "ktqiprobe: %s\n" % message))
                self.assertEqual(machine.log(), [])

    def test_failures_name_the_cause(self):
        cases = [
            ([("fault", "open 1 status=1")], [], (),
             "ktqiprobe: the flash interface failed with exit code 64 (see ktqilnx(8))\n"),
            ([], [], ("--refuse", "devmem"),
             "ktqiprobe: cannot open /dev/mem: No such file or directory (run as root)\n"),
            ([], ["-o", "machine.conf"], (),
             "ktqiprobe: cannot create machine.conf: File exists\n"),
        ]
        for conf, args, options, message in cases:
            with self.subTest(message=message):
                machine = self.valid_machine(conf=conf)
                result = run_process(vpc.command(machine, args, options, probe()), machine.path)
                self.assertEqual((result.code, result.stdout, result.stderr), (1, "", message))
