"""ktqiprobe, always under vpc: it captures a machine's flash layout into a
machine.conf that rebuilds the same machine, sends no firmware command,
and refuses every argument it does not know."""

import os

import harness
from harness.machine import format_blocks
from harness.result import bin_dir, run_process
from harness.runners import vpc

harness.only_runners("vpc")

HEADER = ("# Captured by ktqiprobe from the firmware's flash interface (read-only).\n"
          "# Save the flash beside it: ktqilnx /s:primary.rom\n"
          "# Not captured, because each would take a firmware command: booted,\n"
          "# selected, diag_in and the dmi_ strings. Add them by hand if the\n"
          "# rehearsal needs them (see machine.conf(5)).\n")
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
    "block_table_offset = 0x800\n")


def probe():
    return os.path.join(os.path.abspath(bin_dir()), "ktqiprobe")


class Capture(harness.MachineTestCase):

    def test_captures_the_layout_and_sends_no_command(self):
        machine = self.valid_machine(conf=LAYOUT)
        before = machine.region("primary")
        result = vpc.run(machine, [], target=probe())
        self.assertEqual((result.code, result.stderr), (0, ""), result)
        self.assertEqual(result.stdout, CAPTURED)
        self.assertEqual(machine.log(), [])
        self.assertEqual(machine.region("primary"), before)

    def test_default_layout(self):
        machine = self.valid_machine()
        result = vpc.run(machine, [], target=probe())
        self.assertEqual(result.code, 0, result)
        blocks = ",".join("0x%08X:0x10000" % (0x80000 + i * 0x10000) for i in range(8))
        self.assertEqual(result.stdout, HEADER + (
            "rom_kb = 512\nblocks = %s\nboot_blocks = 1\nheader_offset = 0x4000\n"
            "request_offset = 16\ntable_segment = 0xE000\nsmi_port = 0xB2\n"
            "layout_pointer_offset = 0x100\nlayout_offset = 0x110\n"
            "block_table_offset = 0x200\n" % blocks))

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

    def test_refuses_what_it_does_not_know(self):
        machine = self.valid_machine()
        for args, named in ((["--bogus"], "--bogus"), (["x"], "x"), (["-o"], "-o"),
                            (["-o", "a", "-o", "b"], "-o"), (["/s:x.rom"], "/s:x.rom"),
                            (["-O", "a"], "-O")):
            with self.subTest(args=args):
                result = vpc.run(machine, args, target=probe())
                self.assertEqual((result.code, result.stdout), (2, ""), result)
                self.assertTrue(result.stderr.startswith(
                    "ktqiprobe: unknown argument '%s'\nusage: ktqiprobe [-o FILE]\n" % named), result)
                self.assertFalse(machine.has_file("a"))
                self.assertFalse(machine.has_file("b"))
                self.assertEqual(machine.log(), [])

    def test_failures_name_the_cause(self):
        cases = [
            ([("no_header", 1)], [], (), "ktqiprobe: no \"$ASF\" header in the F000 segment: the "
                                         "firmware publishes no flash interface\n"),
            ([("poke", "0xE0100 FCFF0000")], [], (),
             "ktqiprobe: the layout table lies outside the table segment\n"),
            ([], [], ("--refuse", "devmem"),
             "ktqiprobe: cannot open /dev/mem: No such file or directory (run as root)\n"),
            ([], ["-o", "machine.conf"], (), "ktqiprobe: cannot create machine.conf: File exists\n"),
        ]
        for conf, args, options, message in cases:
            with self.subTest(message=message):
                machine = self.valid_machine(conf=conf)
                result = run_process(vpc.command(machine, args, options, probe()), machine.path)
                self.assertEqual((result.code, result.stdout, result.stderr), (1, "", message))
