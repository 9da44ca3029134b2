"""rehearse: the real ktqilnx under vpc on a copy of a machine built from
firmware images nobody here wrote (Debian's SeaBIOS and OVMF), and the
report it gives: block states worked out here from the images, the boot
check, the typo warning, key presses for pieces, the picture (rendered),
the history, the kept output and the advice; its command line and its stop
by signal; --strict; fleets; and the EFI and Windows programs on their
runners."""

import fcntl
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree
import zlib

import harness
from harness.machine import format_blocks, word_sum
from harness.result import TIMEOUT_SECONDS, bin_dir, descendants

harness.only_runners("vpc")

SEABIOS = "/usr/share/seabios/bios.bin"
OVMF = "/usr/share/ovmf/OVMF.fd"
SVG = "{http://www.w3.org/2000/svg}"
STRICT, STOPPED, FAILED = 123, 124, 125

# SeaBIOS: 128 KB in 16 KB blocks, the top 32 KB the boot blocks. OVMF:
# 2 MB in the default 64 KB blocks, the top one the boot block.
SEABIOS_BLOCKS = [(0xE0000 + i * 0x4000, 0x4000) for i in range(8)]
SEABIOS_CONF = [("rom_kb", 128), ("blocks", format_blocks(SEABIOS_BLOCKS)),
                ("boot_blocks", 2)]
OVMF_BLOCKS = [(i * 0x10000, 0x10000) for i in range(32)]
OVMF_CONF = [("rom_kb", 2048), ("boot_blocks", 1)]


def balanced(image, blocks, boot_blocks):
    """The image with the first word of its boot-block area set so that the
    area sums to 0, as the flash of a working machine holds it."""
    image = bytearray(image)
    base = 0x100000 - len(image) if len(image) <= 0x100000 else 0
    first = blocks[len(blocks) - boot_blocks][0] - base
    length = sum(size for _, size in blocks[len(blocks) - boot_blocks:])
    rest = word_sum(bytes(image[first + 4:first + length]))
    image[first:first + 4] = struct.pack("<I", (-rest) & 0xFFFFFFFF)
    return bytes(image)


def tool(name):
    return os.path.join(os.path.abspath(bin_dir()), name)


def rehearse(machine, args, options=()):
    machines = machine if isinstance(machine, list) else [machine]
    command = [tool("rehearse")]
    for one in machines:
        command += ["--machine", one.path]
    completed = subprocess.run(command + list(options) + ["--"] + list(args),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=TIMEOUT_SECONDS)
    return completed


def report_of(completed):
    return json.loads(completed.stdout.decode())


def output_of(report):
    """The program's output as rehearse kept it, in the file the report names."""
    with open(report["program"]["output"], "rb") as out:
        return out.read().decode()


def states(report, region="primary"):
    return [block["state"] for block in report["blocks"] if block["region"] == region]


class Firmware:
    """One machine per firmware image, its flash that image with a valid boot
    block."""

    def __init__(self, case, path, conf, blocks, boot_blocks):
        if not os.path.exists(path):
            raise unittest.SkipTest("%s is not installed (scripts/setup)" % path)
        with open(path, "rb") as image:
            self.raw = image.read()
        self.blocks = blocks
        self.flash = balanced(self.raw, blocks, boot_blocks)
        self.conf = conf
        self.case = case

    def machine(self, new=None, conf=(), files=None):
        files = dict(files or {})
        if new is not None:
            files["new.rom"] = new
        return self.case.machine(conf=list(self.conf) + list(conf), primary=self.flash,
                                 files=files)

    def changed(self, block):
        """The flash with one byte changed in the middle of one block."""
        image = bytearray(self.flash)
        address, size = self.blocks[block]
        base = 0x100000 - len(image) if len(image) <= 0x100000 else 0
        image[address - base + size // 2] ^= 0xFF
        return bytes(image)


class Report(harness.MachineTestCase):

    def setUp(self):
        super().setUp()
        self.firmware = [Firmware(self, SEABIOS, SEABIOS_CONF, SEABIOS_BLOCKS, 2),
                         Firmware(self, OVMF, OVMF_CONF, OVMF_BLOCKS, 1)]

    def test_an_unchanged_image_changes_no_block_and_every_erase_was_needless(self):
        for firmware in self.firmware:
            with self.subTest(blocks=len(firmware.blocks)):
                machine = firmware.machine(new=firmware.flash)
                completed = rehearse(machine, ["/i:new.rom"], ["--json"])
                self.assertEqual(completed.returncode, 0, completed.stderr)
                report = report_of(completed)
                self.assertEqual(report["program"]["code"], 0)
                self.assertEqual(states(report), ["same"] * len(firmware.blocks))
                self.assertTrue(all(b["erased_without_need"] for b in report["blocks"]))
                self.assertTrue(report["boot"]["boots"])
                self.assertIsNone(report["nothing_flashed"])
                # Rehearsed on a copy: the machine keeps its flash.
                self.assertEqual(machine.region("primary"), firmware.flash)
                self.assertFalse(machine.has_file("commands.log"))

    def test_one_changed_block_is_the_only_change(self):
        for firmware, block in ((self.firmware[0], 3), (self.firmware[1], 17)):
            with self.subTest(blocks=len(firmware.blocks)):
                new = firmware.changed(block)
                machine = firmware.machine(new=new)
                completed = rehearse(machine, ["/i:new.rom"], ["--json"])
                self.assertEqual(completed.returncode, 0, completed.stderr)
                report = report_of(completed)
                expected = ["same"] * len(firmware.blocks)
                expected[block] = "changed"
                self.assertEqual(states(report), expected)
                changed = report["blocks"][block]
                self.assertEqual(
                    (changed["address"], changed["size"], changed["erased_without_need"]),
                    (firmware.blocks[block][0], firmware.blocks[block][1], False))
                self.assertTrue(report["boot"]["boots"])

    def test_a_failed_write_at_the_middle_block(self):
        """The 34th kilobyte write of block 16 fails: blocks before it hold
        the image, block 16 is partly written, every later block is left
        erased, the ROM ID with it, and the machine would not boot."""
        firmware = self.firmware[1]
        middle = 16
        new = firmware.changed(20)
        machine = firmware.machine(new=new,
                                   conf=[("fault", "write %d status=1" % (middle * 64 + 34))])
        completed = rehearse(machine, ["/i:new.rom"], ["--json"])
        self.assertEqual(completed.returncode, 68, completed.stderr)
        report = report_of(completed)
        self.assertEqual(report["program"]["code"], 68)
        self.assertIn("Unable to write block: 0x00100000", output_of(report))
        self.assertEqual(report["program"]["meaning"], "writing a block failed")
        expected = ["same"] * middle + ["partial"] + ["erased"] * (31 - middle)
        self.assertEqual(states(report), expected)
        partial = report["blocks"][middle]
        self.assertEqual((partial["kb_written"], partial["kb_total"], partial["failed"]),
                         (33, 64, True))
        self.assertFalse(report["boot"]["boots"])
        self.assertEqual(report["boot"]["rom_id_hex"], "FF" * 8)
        self.assertEqual(report["boot"]["sum"], (0xFFFFFFFF * 0x4000) & 0xFFFFFFFF)
        # The blocks left erased that were erased in the image too needed no erase.
        for index in range(middle + 1, 32):
            address = index * 0x10000
            blank = firmware.flash[address:address + 0x10000] == b"\xff" * 0x10000
            self.assertEqual(report["blocks"][index]["erased_without_need"], blank, index)

    def test_the_recovery_after_a_failed_write_rehearsed_in_place(self):
        """As rehearse(1) shows it: the failed run in place, the fault taken
        away, the same update again (4: the ROM ID went with its block), then
        with /x, which leaves the image in the flash and a machine that
        boots."""
        firmware = self.firmware[0]
        new = firmware.changed(1)
        machine = firmware.machine(new=new, conf=[("fault", "write 66 status=1")])
        conf = os.path.join(machine.path, "machine.conf")
        codes = []
        for args in (["/i:new.rom"], ["/i:new.rom"], ["/x", "/i:new.rom"]):
            completed = rehearse(machine, args, ["--in-place", "--json"])
            codes.append(completed.returncode)
            with open(conf) as text:
                lines = [line for line in text if not line.startswith("fault")]
            with open(conf, "w") as text:
                text.writelines(lines)
        self.assertEqual(codes, [68, 4, 0])
        report = report_of(completed)
        self.assertTrue(report["boot"]["boots"])
        self.assertEqual(machine.region("primary"), new)

    def test_the_text_report_of_a_failed_write(self):
        firmware = self.firmware[0]
        machine = firmware.machine(new=firmware.changed(1), conf=[("fault", "write 66 status=1")])
        completed = rehearse(machine, ["/i:new.rom"])
        self.assertEqual(completed.returncode, 68)
        text = completed.stdout.decode()
        report = text[text.index("\n== rehearse"):]
        for line in (
                "exit code 68: writing a block failed\n",
                "  block 4        0x000F0000              0x00010000              0x4000       "
                "partly written (1 of 16 KB written, the program's error names it)\n",
                "  block 5        0x000F4000              0x00014000              0x4000       "
                "left erased\n",
                "  blocks 6-7     0x000F8000-0x000FFFFF   0x00018000-0x0001FFFF   2 x 0x4000   "
                "left erased (boot)\n",
                "  0 unchanged, 3 rewritten with the same bytes, 1 changed, 3 left erased, "
                "1 partly written\n"):
            self.assertIn(line, report)
        self.assertIn("the machine would NOT boot from its primary BIOS: 3 blocks left erased; "
                      "1 block partly written", report)

    def test_a_mistyped_update_is_flagged(self):
        firmware = self.firmware[0]
        # Arguments, whether flagged, and the arguments the report explains.
        cases = [(["/i", "new.rom"], True, ["/i", "new.rom"]),
                 (["/I:new.rom", "/z"], False, ["/z"]),
                 (["/inew.rom"], True, ["/inew.rom"]),
                 (["/q", "/2"], False, []),
                 (["/s:saved.rom"], False, []),
                 (["/n", "/i:new.rom"], True, ["/n", "/i:new.rom"]),
                 (["i:new.rom"], True, ["i:new.rom"]),
                 # A DMI text with a space, unquoted: no update asked for.
                 (["/m:KT-2000", "Desktop"], False, ["Desktop"])]
        for args, flagged, explained in cases:
            with self.subTest(args=args):
                machine = firmware.machine(new=firmware.changed(2))
                completed = rehearse(machine, args, ["--json"])
                self.assertEqual(completed.returncode, 0, completed.stderr)
                report = report_of(completed)
                self.assertEqual(report["nothing_flashed"],
                                 "exit 0 but nothing was flashed" if flagged else None)
                self.assertEqual([note["argument"] for note in report["arguments"]], explained)
                if not flagged:
                    continue
                self.assertEqual(report["blocks"], [])
                completed = rehearse(machine, args)
                self.assertIn("WARNING: exit 0 but nothing was flashed", completed.stdout.decode())

    def test_the_arguments_the_program_drops_are_named(self):
        firmware = self.firmware[0]
        machine = firmware.machine(new=firmware.changed(2))
        report = report_of(rehearse(machine, ["/i", "new.rom", "/m"], ["--json"]))
        self.assertEqual(report["arguments"], [
            {"argument": "/i",
             "note": "no file name, so nothing to do: write /i:FILE as one argument"},
            {"argument": "new.rom",
             "note": "not an option: the program stops reading here and ignores /m, drops the DMI "
                     "requests, and goes on with what came before"}])

    def test_pieces_take_one_key_each(self):
        firmware = self.firmware[0]
        new = firmware.changed(5)
        # Equal pieces are what the program's position arithmetic expects.
        pieces = {"new.001": new[:len(new) // 4],
                  "new.002": new[len(new) // 4:len(new) // 2],
                  "new.003": new[len(new) // 2:3 * len(new) // 4],
                  "new.004": new[3 * len(new) // 4:]}
        keys = os.path.join(self.machine().path, "keys")
        with open(keys, "wb") as out:
            out.write(b"abc")
        for options, code, prompts in ((["--keys", "3"], 0, 3), (["--keys-from", keys], 0, 3),
                                       (["--keys", "2"], STOPPED, 3), ([], STOPPED, 1)):
            with self.subTest(options=options):
                machine = firmware.machine(files=pieces)
                completed = rehearse(machine, ["/i:new.001"], ["--json"] + options)
                self.assertEqual(completed.returncode, code, completed.stderr)
                report = report_of(completed)
                self.assertEqual(report["keys"]["prompts"], prompts)
                if code == 0:
                    expected = ["same"] * 8
                    expected[5] = "changed"
                    self.assertEqual(states(report), expected)
                    self.assertIn("Insert BIOS Flash disk 4 \r", output_of(report))
                else:
                    supplied = report["keys"]["supplied"]
                    self.assertEqual(report["program"]["stopped"],
                                     "the program waits for key press %d at the prompt for the "
                                     "next piece; %d supplied (--keys N or --keys-from FILE)"
                                     % (supplied + 1, supplied))
                    self.assertEqual(report["blocks"], [])

    def test_the_non_critical_blocks_are_those_the_image_marks(self):
        """/k with an image whose header (at block 2, 32 KB long) the flash
        does not hold yet: blocks 2 and 3 are the non-critical ones, in the
        report and in the picture, and only they are programmed."""
        firmware = self.firmware[0]
        new = bytearray(firmware.changed(3))
        new[0x8000:0x8010] = b"VRXNCBLK" + bytes(4) + struct.pack("<I", 0x8000)
        machine = firmware.machine(new=bytes(new))
        picture = os.path.join(machine.path, "map.svg")
        completed = rehearse(machine, ["/i:new.rom", "/k"], ["--json", "--picture", picture])
        self.assertEqual(completed.returncode, 0, completed.stderr)
        report = report_of(completed)
        self.assertEqual(states(report), ["unchanged"] * 2 + ["changed"] * 2 + ["unchanged"] * 4)
        self.assertEqual([b["noncritical"] for b in report["blocks"]],
                         [[], [], [0], [0], [], [], [], []])
        root = ElementTree.parse(picture).getroot()
        self.assertEqual([e.text for e in root.iter(SVG + "text") if e.text in ("N", "B", "BN")],
                         ["N", "N", "B", "B"])
        text = rehearse(machine, ["/i:new.rom", "/k"]).stdout.decode()
        self.assertIn("  blocks 2-3     0x000E8000-0x000EFFFF   0x00008000-0x0000FFFF   "
                      "2 x 0x4000   changed (non-critical)\n", text)

    def test_a_run_that_never_saved_reports_no_earlier_run(self):
        """The commands.log of an earlier run stays in the directory when
        vpc saves nothing (a run stopped at a key wait, a machine vpc
        refuses): no block of that earlier run is reported."""
        firmware = self.firmware[0]
        new = firmware.changed(4)
        half = len(new) // 2
        machine = firmware.machine(new=new, files={"new.001": new[:half], "new.002": new[half:]})
        completed = rehearse(machine, ["/i:new.rom"], ["--in-place", "--json"])
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertTrue(any(entry["name"] == "erase" for entry in machine.log()))
        for options, conf, args, code in (
                (["--in-place"], [], ["/i:new.001"], STOPPED),
                ([], [], ["/i:new.001"], STOPPED),
                ([], [("host_fault", "MapPhysMem 1")], ["/s:x.rom"], FAILED),
                (["--in-place"], [("host_fault", "MapPhysMem 1")], ["/s:x.rom"], FAILED)):
            with self.subTest(options=options, args=args):
                if conf:
                    with open(os.path.join(machine.path, "machine.conf"), "a") as out:
                        out.write("".join("%s = %s\n" % line for line in conf))
                completed = rehearse(machine, args, ["--json"] + options)
                self.assertEqual(completed.returncode, code, completed.stderr)
                self.assertEqual(report_of(completed)["blocks"], [])

    def test_a_silent_run_waiting_for_a_key_is_stopped_too(self):
        firmware = self.firmware[0]
        new = firmware.changed(6)
        half = len(new) // 2
        machine = firmware.machine(files={"new.001": new[:half], "new.002": new[half:]})
        completed = rehearse(machine, ["/q", "/i:new.001"], ["--json"])
        self.assertEqual(completed.returncode, STOPPED, completed.stderr)
        report = report_of(completed)
        self.assertEqual((report["keys"]["prompts"], output_of(report)), (0, ""))
        self.assertIn("waits for key press 1", report["program"]["stopped"])

    def test_the_picture_has_one_cell_per_block(self):
        for firmware in self.firmware:
            with self.subTest(blocks=len(firmware.blocks)):
                machine = firmware.machine(new=firmware.changed(1))
                picture = os.path.join(machine.path, "..", os.path.basename(machine.path) + ".svg")
                self.addCleanup(lambda p=picture: os.path.exists(p) and os.remove(p))
                completed = rehearse(machine, ["/i:new.rom"], ["--picture", picture])
                self.assertEqual(completed.returncode, 0, completed.stderr)
                root = ElementTree.parse(picture).getroot()
                cells = [e for e in root.iter(SVG + "rect") if e.get("class") == "block"]
                self.assertEqual(len(cells), len(firmware.blocks))
                self.assertEqual([int(c.get("data-index")) for c in cells],
                                 list(range(len(firmware.blocks))))
                self.assertEqual([c.get("data-state") for c in cells].count("changed"), 1)
                self.assertEqual(cells[1].get("data-state"), "changed")

    def test_each_run_adds_a_history_line(self):
        firmware = self.firmware[0]
        machine = firmware.machine(new=firmware.changed(5))
        rehearse(machine, ["/i:new.rom"])
        rehearse(machine, ["/i", "new.rom"])
        with open(os.path.join(machine.path, "history")) as history:
            lines = history.read().splitlines()
        self.assertEqual(len(lines), 2)
        self.assertRegex(lines[0], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ exit=0 changed=1 same=7 "
                                   r"erased=0 partial=0 blocks=primary:0x000F4000 args=/i:new.rom$")
        self.assertRegex(lines[1], r" exit=0 changed=0 same=0 erased=0 partial=0 args=/i new.rom$")

    def test_in_place_leaves_the_result_in_the_machine(self):
        firmware = self.firmware[0]
        new = firmware.changed(0)
        machine = firmware.machine(new=new)
        completed = rehearse(machine, ["/i:new.rom"], ["--in-place", "--json"])
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertEqual(machine.region("primary"), new)
        self.assertTrue(report_of(completed)["in_place"])

    def test_a_machine_booted_from_its_secondary_bios(self):
        """/i then programs the secondary region: its blocks and its boot
        check are reported, and the primary region stays as it was."""
        firmware = self.firmware[0]
        new = firmware.changed(2)
        machine = firmware.machine(new=new, conf=[("booted", "secondary")])
        machine.write_region("secondary", firmware.flash)
        report = report_of(rehearse(machine, ["/i:new.rom"], ["--json"]))
        self.assertEqual(report["program"]["code"], 0)
        self.assertEqual(states(report, "primary"), [])
        expected = ["same"] * 8
        expected[2] = "changed"
        self.assertEqual(states(report, "secondary"), expected)
        self.assertEqual((report["boot"]["region"], report["boot"]["boots"]), ("primary", True))
        self.assertEqual((report["boot_secondary"]["region"], report["boot_secondary"]["boots"]),
                         ("secondary", True))

    def test_a_flash_whose_sum_was_never_0_is_not_blamed_on_the_run(self):
        """SeaBIOS as Debian ships it in the flash: its boot-block sum is not
        0. A run that leaves the flash alone says the sum was so before it;
        a run that erases the boot blocks gives the new sum alone."""
        firmware = self.firmware[0]
        total = word_sum(firmware.raw[0x18000:0x20000])
        for args, conf, reason in (
                (["/i", "new.rom"], [],
                 "the boot-block sum is 0x%08X, not 0, as it was before the run" % total),
                (["/x", "/i:new.rom"], [("fault", "write 1 status=1")],
                 "the boot-block sum is 0x%08X, not 0" % ((0xFFFFFFFF * 0x2000) & 0xFFFFFFFF))):
            with self.subTest(args=args):
                machine = self.machine(conf=list(firmware.conf) + conf, primary=firmware.raw,
                                       files={"new.rom": firmware.flash})
                report = report_of(rehearse(machine, args, ["--json"]))
                self.assertFalse(report["boot"]["boots"])
                self.assertEqual(report["boot"]["reasons"][-1], reason)

    def test_exit_codes_come_with_what_to_do(self):
        firmware = self.firmware[0]
        machine = firmware.machine(new=firmware.raw)
        report = report_of(rehearse(machine, ["/i:new.rom"], ["--json"]))
        self.assertEqual(report["program"]["code"], 5)
        self.assertEqual(report["program"]["meaning"],
                         "the ROM file's boot-block area does not sum to zero")
        self.assertTrue(report["program"]["next"].startswith("Nothing was erased."))
        self.assertEqual(report["blocks"], [])

    def test_a_wrong_size_image_is_explained(self):
        """SeaBIOS (128 KB) offered to the OVMF machine (2 MB): the program
        says only "Unable to read from disk"; the report names the sizes."""
        machine = self.firmware[1].machine(new=self.firmware[0].flash)
        completed = rehearse(machine, ["/i:new.rom"])
        self.assertEqual(completed.returncode, 49)
        text = completed.stdout.decode()
        self.assertIn("\nexit code 49: reading the ROM or diagnostic file fell short and no "
                      "further piece could complete it\n", text)
        self.assertRegex(text, r"\nimage new.rom: 131072 bytes for a ROM of 2097152; "
                               r"ROM ID \"[^\n]*\", the flash's \"[^\n]*\" \(the first 5 bytes "
                               r"differ\); boot-block sum not reached \(the read stops at "
                               r"0x00020000\)\n")
        self.assertIn("\nflash: no block was erased or written; every region is unchanged\n", text)

    def test_a_report_that_cannot_be_kept_is_refused_before_the_run(self):
        """A history or a picture that cannot be written ends rehearse with
        125 before the program runs, in place too; a broken machine.conf is
        named by the machine's own path, not by its copy's."""
        firmware = self.firmware[0]
        new = firmware.changed(1)
        for blocked, options, message in (
                ("history", [], "rehearse: cannot write the history %s/history: Is a directory\n"),
                (None, ["--picture", "missing/map.svg"],
                 "rehearse: cannot write the picture missing/map.svg: "
                 "No such file or directory\n")):
            with self.subTest(blocked=blocked):
                machine = firmware.machine(new=new)
                if blocked:
                    os.mkdir(os.path.join(machine.path, blocked))
                completed = subprocess.run(
                    [os.path.join(os.path.abspath(bin_dir()), "rehearse"),
                     "--machine", machine.path, "--in-place"] + options + ["--", "/i:new.rom"],
                    cwd=machine.path,
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    timeout=TIMEOUT_SECONDS)
                self.assertEqual((completed.returncode, completed.stdout.decode(),
                                  completed.stderr.decode()),
                                 (FAILED, "", message.replace("%s", machine.path)))
                self.assertEqual(machine.region("primary"), firmware.flash)
                self.assertFalse(machine.has_file("commands.log"))
        machine = firmware.machine(conf=[("rom_size", 3)])
        completed = rehearse(machine, ["/s:x.rom"])
        self.assertEqual(completed.returncode, FAILED)
        self.assertRegex(completed.stderr.decode(),
                         r"^rehearse: mkrom: %s/machine.conf:\d+: unknown key 'rom_size'\n$"
                         % re.escape(machine.path))

    def test_a_machine_another_run_holds_is_not_copied(self):
        machine = self.firmware[0].machine(new=self.firmware[0].changed(1))
        fd = os.open(machine.path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            completed = rehearse(machine, ["/i:new.rom"])
        finally:
            os.close(fd)
        self.assertEqual((completed.returncode, completed.stdout.decode(),
                          completed.stderr.decode()),
                         (FAILED, "", "rehearse: %s: the machine directory is in use by another "
                          "run\n" % machine.path))
        self.assertFalse(machine.has_file("history"))

    def test_a_machine_vpc_refuses_is_a_runner_failure(self):
        machine = self.firmware[0].machine(conf=[("host_fault", "MapPhysMem 1")])
        completed = rehearse(machine, ["/s:x.rom"])
        self.assertEqual(completed.returncode, FAILED)
        self.assertIn("the run failed before or around the program: vpc: ",
                      completed.stdout.decode())

    def test_the_output_is_kept_whole_in_a_file_and_its_end_in_the_report(self):
        """The progress stream goes to DIR/rehearse.out byte for byte (a
        second run replaces it); the report holds its last lines as a
        terminal shows them, each carriage return overwriting the line."""
        firmware = self.firmware[1]
        machine = firmware.machine(new=firmware.changed(3))
        report = report_of(rehearse(machine, ["/i:new.rom"], ["--json"]))
        self.assertEqual(report["schema"], "rehearse/1")
        program = report["program"]
        self.assertEqual(program["output"], os.path.join(machine.path, "rehearse.out"))
        output = machine.file("rehearse.out")
        self.assertEqual(program["output_bytes"], len(output))
        self.assertEqual(output.count(b"\r Writing flash ..... 0x"), 32 * 64)
        self.assertEqual(program["output_tail"][-4:], [" Reading file ...... done",
                                                       " Erasing flash ..... done",
                                                       " Writing flash ..... done",
                                                       " Verifying flash ... done"])
        self.assertNotIn("stdout", program)
        rehearse(machine, ["/s:x.rom"])
        self.assertNotIn(b" Writing flash", machine.file("rehearse.out"))
        self.assertIn(b" Reading flash ..... done", machine.file("rehearse.out"))
        self.assertFalse(os.path.exists(os.path.join(machine.path, "x.rom")))

    def test_an_erased_rom_id_calls_for_x(self):
        """After the failed write the ROM ID reads FFFFFFFFFFFFFFFF: both the
        failed run's advice and the next run's 4 say to repeat with /x."""
        firmware = self.firmware[0]
        machine = firmware.machine(new=firmware.changed(1), conf=[("fault", "write 66 status=1")])
        first = report_of(rehearse(machine, ["/i:new.rom"], ["--in-place", "--json"]))
        self.assertEqual((first["program"]["code"], first["boot"]["rom_id_hex"]), (68, "FF" * 8))
        self.assertIn("the same update again ends with 4: repeat it with /x added "
                      "(ktqilnx /x /i:new.rom)", first["program"]["next"])
        conf = os.path.join(machine.path, "machine.conf")
        with open(conf) as text:
            lines = [line for line in text if not line.startswith("fault")]
        with open(conf, "w") as text:
            text.writelines(lines)
        completed = rehearse(machine, ["/i:new.rom"], ["--in-place"])
        self.assertEqual(completed.returncode, 4)
        self.assertIn("\n  what to do next: The flash's ROM ID reads FFFFFFFFFFFFFFFF: an update "
                      "that failed half-way erased the block that holds it. Do not restart the "
                      "machine; repeat the update with /x added (ktqilnx /x /i:new.rom), with the "
                      "same, checked image (RECOVERY in ktqilnx(8)).\n", completed.stdout.decode())
        # A foreign image on an intact flash keeps the table's advice.
        other = firmware.machine(new=firmware.changed(1)[:-32] + b"OTHERROM" + bytes(24))
        report = report_of(rehearse(other, ["/i:new.rom"], ["--json"]))
        self.assertEqual(report["program"]["code"], 4)
        self.assertIn("get the one for this machine", report["program"]["next"])


class UnixTool(harness.MachineTestCase):
    """rehearse as other command-line tools behave: argparse's command line,
    one usage text and one code for every usage error (as JSON under
    --json), and a stop by signal that ends what rehearse started."""

    def setUp(self):
        super().setUp()
        self.firmware = Firmware(self, OVMF, OVMF_CONF, OVMF_BLOCKS, 1)

    def run_rehearse(self, argv):
        return subprocess.run([tool("rehearse")] + argv, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=TIMEOUT_SECONDS)

    def test_usage_errors_end_with_125_and_the_usage_text(self):
        machine = self.firmware.machine(new=self.firmware.flash)
        cases = [
            (["--machine", machine.path, "/i:new.rom"], "the program's arguments follow '--'"),
            (["--", "/i:new.rom"], "--machine DIR or --fleet DIR is required"),
            (["--machine", machine.path, "--keys", "x", "--", "/s:x.rom"],
             "argument --keys: invalid int value: 'x'"),
            (["--machine", machine.path, "--keys", "1", "--keys-from", "k", "--", "/s:x.rom"],
             "argument --keys-from: not allowed with argument --keys"),
            (["--machine", machine.path, "--bogus", "--", "/s:x.rom"],
             "unrecognized arguments: --bogus"),
            (["--machine", machine.path, "--machine", machine.path + "/", "--", "/s:x.rom"],
             "a machine directory is given twice"),
            (["--machine", os.path.join(machine.path, "missing"), "--", "/s:x.rom"],
             "%s/missing is not a directory" % machine.path),
            (["--machine", machine.path, "--machine", self.machine().path, "--picture", "p.svg",
              "--", "/s:x.rom"], "--picture draws one machine"),
        ]
        usage = None
        for argv, message in cases:
            with self.subTest(argv=argv):
                completed = self.run_rehearse(argv)
                self.assertEqual((completed.returncode, completed.stdout), (FAILED, b""))
                text = completed.stderr.decode()
                self.assertTrue(text.endswith("\nrehearse: %s\n" % message), text)
                self.assertEqual(usage or text[:text.rindex("\nrehearse: ")],
                                 text[:text.rindex("\nrehearse: ")])
                usage = text[:text.rindex("\nrehearse: ")]
                completed = self.run_rehearse(["--json"] + argv)
                self.assertEqual((completed.returncode, completed.stderr), (FAILED, b""))
                self.assertEqual(json.loads(completed.stdout.decode()),
                                 {"schema": "rehearse/1", "error": message, "status": FAILED})
        self.assertTrue(usage.startswith(
            "usage: rehearse --machine DIR [--machine DIR]... | --fleet DIR\n"))
        self.assertFalse(machine.has_file("history"))

    def test_options_take_their_value_after_an_equals_sign(self):
        machine = self.firmware.machine(new=self.firmware.changed(2))
        completed = self.run_rehearse(["--machine=%s" % machine.path, "--keys=0", "--json", "--",
                                       "/i:new.rom"])
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertEqual(report_of(completed)["machine"], machine.path)

    def test_a_failure_under_json_is_a_json_document(self):
        machine = self.firmware.machine(conf=[("rom_size", 3)])
        completed = rehearse(machine, ["/s:x.rom"], ["--json"])
        self.assertEqual((completed.returncode, completed.stderr), (FAILED, b""))
        document = json.loads(completed.stdout.decode())
        self.assertEqual((document["schema"], document["status"]), ("rehearse/1", FAILED))
        self.assertRegex(document["error"], r"^mkrom: %s/machine.conf:\d+: unknown key 'rom_size'$"
                         % re.escape(machine.path))

    def test_a_stopped_rehearse_ends_its_runs_and_removes_its_copies(self):
        """SIGTERM, SIGINT, SIGHUP and SIGQUIT in the middle of a 16 MB
        update, on a copy and in place: rehearse ends vpc by its pid (vpc
        ends the program), removes its temporary directory, says so and
        exits with 124; the machine keeps what it held and gets no history
        line."""
        flash = bytes(16 << 20)
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
            for options in ([], ["--in-place"]):
                with self.subTest(signal=number.name, options=options):
                    machine = self.machine(conf=[("rom_kb", 16384)], primary=flash,
                                           files={"new.rom": b"\xff" * (16 << 20)})
                    scratch = tempfile.mkdtemp(prefix="ktqi-rehearse-tmp-")
                    self.addCleanup(shutil.rmtree, scratch, True)
                    process = subprocess.Popen(
                        [tool("rehearse"), "--machine", machine.path] + options
                        + ["--", "/x", "/i:new.rom"],
                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                        env=dict(os.environ, TMPDIR=scratch))
                    try:
                        started = self.wait_for_program(process)
                        process.send_signal(number)
                        stdout, stderr = process.communicate(timeout=TIMEOUT_SECONDS)
                    finally:
                        if process.poll() is None:
                            process.kill()
                            process.wait()
                    self.assertEqual(process.returncode, STOPPED, stderr)
                    self.assertTrue(stderr.decode().endswith(
                        "rehearse: stopped by %s: the runs were ended and the machine directories "
                        "keep what they held before\n" % number.name), stderr)
                    for pid in started:
                        self.assertFalse(running(pid), "process %d runs on" % pid)
                    self.assertEqual(os.listdir(scratch), [])
                    self.assertEqual(machine.region("primary"), flash)
                    self.assertFalse(machine.has_file("history"))
                    self.assertFalse(machine.has_file("commands.log"))

    def wait_for_program(self, process):
        """The pids below rehearse once the program runs and has written."""
        deadline = time.monotonic() + TIMEOUT_SECONDS
        while time.monotonic() < deadline:
            pids = descendants(process.pid)
            if len(pids) >= 2:
                return pids
            time.sleep(0.02)
        self.fail("the program did not start")


def running(pid):
    """Whether pid is a process that has not ended (an ended one may wait a
    moment for its new parent to collect it)."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


class Strict(harness.MachineTestCase):

    def test_strict_fails_a_run_that_did_nothing_or_leaves_no_boot(self):
        firmware = Firmware(self, SEABIOS, SEABIOS_CONF, SEABIOS_BLOCKS, 2)
        good = firmware.changed(1)
        # Arguments, the flash, the image, the status without and with
        # --strict: a good update; a mistyped one; a save from a flash whose
        # sum is not 0 (Debian's SeaBIOS as it is), and from a good one; an
        # image the program refuses keeps the program's code.
        cases = [(["/i:new.rom"], firmware.flash, good, 0, 0),
                 (["/i", "new.rom"], firmware.flash, good, 0, STRICT),
                 (["/s:x.rom"], firmware.raw, good, 0, STRICT),
                 (["/s:x.rom"], firmware.flash, good, 0, 0),
                 (["/i:new.rom"], firmware.flash, firmware.raw, 5, 5)]
        for args, flash, new, plain, strict in cases:
            with self.subTest(args=args, flash_balanced=flash == firmware.flash,
                              image_balanced=new == good):
                statuses = []
                for options in ([], ["--strict"]):
                    machine = self.machine(conf=firmware.conf, primary=flash,
                                           files={"new.rom": new})
                    completed = rehearse(machine, args, options)
                    statuses.append(completed.returncode)
                self.assertEqual(statuses, [plain, strict], completed.stdout.decode()[-600:])
                report = report_of(rehearse(machine, args, ["--strict", "--json"]))
                self.assertEqual(report["status"], strict)
                self.assertEqual(bool(report["warnings"]), strict == STRICT)
        self.assertIn("\n--strict: exit 123, as the warnings above say the run did not do what it "
                      "was asked\n",
                      rehearse(machine, ["/i", "new.rom"], ["--strict"]).stdout.decode())


class Fleet(harness.MachineTestCase):
    """One command line on many machines: one table, a report per machine
    in the JSON, each machine's own files."""

    def setUp(self):
        super().setUp()
        self.firmware = Firmware(self, SEABIOS, SEABIOS_CONF, SEABIOS_BLOCKS, 2)

    def test_machines_side_by_side_in_one_table(self):
        new = self.firmware.changed(2)
        good = self.firmware.machine(new=new)
        failing = self.firmware.machine(new=new, conf=[("fault", "write 66 status=1")])
        foreign = self.firmware.machine(new=new[:-32] + b"OTHERROM" + bytes(24))
        broken = self.firmware.machine(new=new, conf=[("rom_size", 3)])
        machines = [good, failing, foreign, broken]
        completed = rehearse(machines, ["/i:new.rom"])
        self.assertEqual(completed.returncode, 68, completed.stderr)
        lines = completed.stdout.decode().splitlines()
        self.assertEqual(lines[0], "== rehearse: ktqilnx /i:new.rom on 4 machines")
        # Columns as wide as their widest cell, two spaces apart.
        width = max(len(m.path) for m in machines)
        self.assertTrue(lines[1].startswith("machine".ljust(width) + "  exit  meaning  "), lines[1])
        self.assertEqual([line.index(cell)
                          for line, cell in zip(lines[1:4], ("changed", "1 of 8", "5 of 8"))],
                         [lines[1].index("changed")] * 3)
        self.assertEqual(lines[1].index("would boot"), lines[2].index("yes"))
        rows = [re.split(r"  +", line, maxsplit=4) for line in lines[2:]]
        self.assertEqual(rows, [
            [good.path, "0", "the run completed, or /h was given", "1 of 8", "yes"],
            [failing.path, "68", "writing a block failed", "5 of 8",
             "NO: primary: 3 blocks left erased; 1 block partly written; the ROM ID is erased; "
             "the boot-block sum is 0xFFFFE000, not 0"],
            [foreign.path, "4",
             "the ROM file's ROM ID does not match the BIOS in the flash (/i, unless /x)",
             "0 of 8", "yes"],
            [broken.path, "125", "rehearse failed: mkrom: %s/machine.conf:4: unknown key 'rom_size'"
             % broken.path, "-", "-"]])
        for machine, kept in ((good, True), (failing, True), (foreign, True), (broken, False)):
            self.assertEqual(machine.has_file("history"), kept)
            self.assertEqual(machine.has_file("rehearse.out"), kept)
            self.assertEqual(machine.region("primary"), self.firmware.flash)

        document = report_of(rehearse(machines, ["/i:new.rom"], ["--json"]))
        self.assertEqual((document["schema"], document["status"], document["args"]),
                         ("rehearse/1", 68, ["/i:new.rom"]))
        self.assertEqual([m["machine"] for m in document["machines"]], [m.path for m in machines])
        self.assertEqual([m["status"] for m in document["machines"]], [0, 68, 4, FAILED])
        self.assertEqual(states(document["machines"][0]),
                         ["same", "same", "changed"] + ["same"] * 5)
        self.assertEqual(states(document["machines"][1]),
                         ["same", "same", "changed", "same", "partial"] + ["erased"] * 3)
        self.assertIn("unknown key 'rom_size'", document["machines"][3]["error"])

    def test_a_directory_of_fifty_machines(self):
        """--fleet takes every directory that holds a machine.conf, in the
        order of their names; the 17th fails its write."""
        fleet = self.machine().path
        new = self.firmware.changed(2)
        for number in range(50):
            fault = [("fault", "write 66 status=1")] if number == 17 else []
            conf = list(self.firmware.conf) + fault
            machine = self.firmware.machine(new=new, conf=conf)
            os.rename(machine.path, os.path.join(fleet, "m%02d" % number))
        os.mkdir(os.path.join(fleet, "not-a-machine"))
        completed = subprocess.run([tool("rehearse"), "--fleet", fleet, "--json", "--",
                                    "/i:new.rom"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=TIMEOUT_SECONDS)
        self.assertEqual(completed.returncode, 68, completed.stderr)
        reports = report_of(completed)["machines"]
        self.assertEqual([r["machine"] for r in reports],
                         [os.path.join(fleet, "m%02d" % n) for n in range(50)])
        self.assertEqual([r["program"]["code"] for r in reports], [0] * 17 + [68] + [0] * 32)
        self.assertEqual({tuple(states(r)) for i, r in enumerate(reports) if i != 17},
                         {("same", "same", "changed", "same", "same", "same", "same", "same")})
        self.assertFalse(reports[17]["boot"]["boots"])


# The programs and their runners; each rehearses the same failing update.
PROGRAMS = [("ktqilnx", "vpc"), ("ktqiefi.efi", "efirun"), ("ktqiwin.exe", "winrun")]


class Programs(harness.MachineTestCase):
    """--program: the EFI and the Windows program on their own runners give
    the report that ktqilnx gives under vpc, machine by machine, also for a
    fleet (one boot, one Wine session)."""

    def test_each_program_on_its_runner(self):
        firmware = Firmware(self, SEABIOS, SEABIOS_CONF, SEABIOS_BLOCKS, 2)
        new = firmware.changed(1)
        present = [(name, runner) for name, runner in PROGRAMS
                   if os.path.exists(tool(name)) and os.path.exists(tool(runner))]
        if len(present) < len(PROGRAMS):
            self.skipTest("not built: %s"
                          % ", ".join(n for n, _ in PROGRAMS if (n, _) not in present))
        for name, runner in present:
            with self.subTest(program=name):
                good = firmware.machine(new=new)
                failing = firmware.machine(new=new, conf=[("fault", "write 66 status=1")])
                picture = os.path.join(good.path, "map.svg")
                single = report_of(rehearse(good, ["/i:new.rom"],
                                            ["--json", "--program", tool(name),
                                             "--picture", picture]))
                self.assertEqual((single["runner"], single["program"]["path"], single["status"]),
                                 (runner, tool(name), 0), single)
                self.assertEqual(states(single), ["same", "changed"] + ["same"] * 6)
                self.assertTrue(os.path.exists(picture))
                self.assertIn("Verifying flash ... done", output_of(single))
                fleet = report_of(rehearse([good, failing], ["/i:new.rom"],
                                           ["--json", "--program", tool(name)]))
                self.assertEqual([m["status"] for m in fleet["machines"]], [0, 68])
                failed = fleet["machines"][1]
                self.assertEqual(states(failed),
                                 ["same", "changed", "same", "same", "partial"] + ["erased"] * 3)
                self.assertIn("Unable to write block: 0x000F0000", output_of(failed))
                self.assertFalse(failed["boot"]["boots"])
                self.assertEqual(good.region("primary"), firmware.flash)
                # A key wait beyond the keys supplied stops that run alone; the
                # machine after it (whose .001 is the whole image) still runs.
                half = len(new) // 2
                split = firmware.machine(files={"new.001": new[:half], "new.002": new[half:]})
                whole = firmware.machine(files={"new.001": new})
                fleet = report_of(rehearse([split, whole], ["/i:new.001"],
                                           ["--json", "--program", tool(name)]))
                self.assertEqual([m["status"] for m in fleet["machines"]], [STOPPED, 0])
                self.assertEqual(fleet["machines"][0]["program"]["stopped"],
                                 "the program waits for key press 1 at the prompt for the next "
                                 "piece; 0 supplied (--keys N or --keys-from FILE)")
                self.assertIn("Insert BIOS Flash disk 2", output_of(fleet["machines"][0]))
                self.assertEqual(fleet["machines"][0]["blocks"], [])
                self.assertEqual(states(fleet["machines"][1]), ["same", "changed"] + ["same"] * 6)
                completed = rehearse(split, ["/i:new.001"],
                                     ["--keys", "1", "--program", tool(name)])
                self.assertEqual(completed.returncode, 0, completed.stdout.decode()[-500:])

    def test_a_file_that_is_no_program_is_refused(self):
        machine = self.machine()
        machine.write("notes.txt", b"not a program\n")
        completed = rehearse(machine, ["/s:x.rom"],
                             ["--program", os.path.join(machine.path, "notes.txt")])
        self.assertEqual((completed.returncode, completed.stderr.decode()),
                         (FAILED, "rehearse: %s/notes.txt is neither a Linux (ELF) nor a Windows "
                          "or EFI (PE) program\n" % machine.path))


class RealKernel(harness.MachineTestCase):
    """--kernel: ktqilnx under linuxrun on the kernel Debian ships gives the
    report that vpc gives, machine by machine: a save with an update, and
    with a failed write and its advice to repeat with /x, as one fleet in
    one boot."""

    def test_a_fleet_on_the_distribution_kernel_reports_as_under_vpc(self):
        if not os.path.exists(tool("linuxrun")):
            self.skipTest("linuxrun is not built (scripts/setup, then the build)")
        firmware = Firmware(self, SEABIOS, SEABIOS_CONF, SEABIOS_BLOCKS, 2)
        new = firmware.changed(1)
        reports = {}
        for runner, options in (("vpc", []), ("linuxrun", ["--kernel", "amd64"])):
            good = firmware.machine(new=new)
            failing = firmware.machine(new=new, conf=[("fault", "write 66 status=1")])
            completed = rehearse([good, failing], ["/s:saved.rom", "/i:new.rom"],
                                 ["--json", "--in-place"] + options)
            fleet = report_of(completed)
            self.assertEqual((completed.returncode, fleet["status"]), (68, 68), fleet)
            for machine in (good, failing):
                self.assertEqual(machine.file("saved.rom"), firmware.flash)
            self.assertEqual(good.region("primary"), new)
            reports[runner] = fleet["machines"]
        updated, failed = reports["linuxrun"]
        self.assertEqual([(r["runner"], r["kernel"], r["status"]) for r in reports["linuxrun"]],
                         [("linuxrun", "amd64", 0), ("linuxrun", "amd64", 68)])
        self.assertEqual(states(updated), ["same", "changed"] + ["same"] * 6)
        self.assertTrue(updated["boot"]["boots"])
        self.assertEqual(states(failed),
                         ["same", "changed", "same", "same", "partial"] + ["erased"] * 3)
        self.assertIn("Unable to write block: 0x000F0000", output_of(failed))
        self.assertIn("repeat it with /x added (ktqilnx /x /s:saved.rom /i:new.rom)",
                      failed["program"]["next"])
        for vpc, linuxrun in zip(reports["vpc"], reports["linuxrun"]):
            self.assertEqual(output_of(linuxrun), output_of(vpc))
            self.assertEqual(comparable(linuxrun), comparable(vpc))

    def test_the_kernel_runs_only_the_linux_program(self):
        machine = self.machine()
        for program in ("ktqiefi.efi", "ktqiwin.exe"):
            with self.subTest(program=program):
                if not os.path.exists(tool(program)):
                    continue
                completed = rehearse(machine, ["/s:x.rom"],
                                     ["--kernel", "686", "--program", tool(program)])
                self.assertEqual((completed.returncode, completed.stderr.decode()),
                                 (FAILED, "rehearse: --kernel runs a Linux program (ktqilnx); "
                                  "%s is none\n" % tool(program)))


def comparable(report):
    """A report without what names its runner, its machine or its files."""
    program = dict(report["program"], path=None, output=None, stderr=None)
    return dict(report, runner=None, kernel=None, machine=None, history=None, program=program)


def png_pixels(path):
    """(width, height, rows of (r, g, b)) of an 8-bit RGB or RGBA PNG, as
    rsvg-convert writes it."""
    with open(path, "rb") as png:
        data = png.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, chunks, header = 8, [], None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        at += 12 + length
    width, height, depth, colour = header[:4]
    assert depth == 8 and colour in (2, 6), header
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(chunks))
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up, corner = previous[i], previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                guess = left + up - corner
                best = min((abs(guess - left), 0, left), (abs(guess - up), 1, up),
                           (abs(guess - corner), 2, corner))[2]
                line[i] = (line[i] + best) & 0xFF
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def colour(text):
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


class Picture(harness.MachineTestCase):
    """The picture as a technician sees it: rendered to PNG by librsvg
    (rsvg-convert), each cell where its block lies and as wide as the block
    is large, coloured by what to do after a failed run."""

    def setUp(self):
        super().setUp()
        if shutil.which("rsvg-convert") is None:
            self.skipTest("rsvg-convert is not installed (scripts/setup)")

    def render(self, machine, args):
        picture = os.path.join(machine.path, "map.svg")
        completed = rehearse(machine, args, ["--picture", picture])
        png = os.path.join(machine.path, "map.png")
        done = subprocess.run(["rsvg-convert", "-o", png, picture], stderr=subprocess.PIPE)
        self.assertEqual(done.returncode, 0, done.stderr)
        return completed, ElementTree.parse(picture).getroot(), png_pixels(png)

    def test_a_failed_update_on_blocks_of_two_sizes(self):
        """The complete machine of the README (seven 64 KB blocks, two 32 KB
        boot blocks), the write failing in block 7 after /x."""
        blocks = ([(0x80000 + i * 0x10000, 0x10000) for i in range(7)]
                  + [(0xF0000, 0x8000), (0xF8000, 0x8000)])
        conf = [("rom_kb", 512), ("blocks", format_blocks(blocks)), ("boot_blocks", 2)]
        machine = self.machine(conf=conf)
        flash = machine.image(seed=1)
        machine.write_region("primary", flash)
        machine.write("new.rom", flash)
        with open(os.path.join(machine.path, "machine.conf"), "a") as out:
            out.write("fault = write %d status=1\n" % (7 * 64 + 21))
        completed, root, (width, height, pixels) = self.render(machine, ["/x", "/i:new.rom"])
        self.assertEqual(completed.returncode, 68)
        self.assertEqual((width, height), (int(root.get("width")), int(root.get("height"))))
        texts = [e.text for e in root.iter(SVG + "text")]
        self.assertEqual(texts[0], "ktqilnx /x /i:new.rom  -  exit 68: writing a block failed")
        self.assertIn("failed here: 0x000F0000", texts)
        addresses = [e.text for e in root.iter(SVG + "text") if e.get("class") == "address"]
        self.assertEqual(addresses, ["0x%08X" % a for a, _ in blocks] + ["0x000FFFFF"])
        cells = [e for e in root.iter(SVG + "rect") if e.get("class") == "block"]
        top = int(cells[0].get("y"))
        left, right = 20, width - 20
        expected = ["written"] * 7 + ["rewrite"] * 2
        self.assertEqual([c.get("data-action") for c in cells], expected)
        fills = {"written": colour("#fed976"), "rewrite": colour("#e31a1c")}
        for (address, size), action in zip(blocks, expected):
            # Independently of the drawing code: where the block lies in the
            # ROM is where its cell is, as a share of the bar.
            start = left + (address - 0x80000) * (right - left) / float(0x80000)
            end = start + size * (right - left) / float(0x80000)
            for x in (start + 4, (start + end) / 2, end - 4):
                self.assertEqual(pixels[top + 6][int(x)], fills[action], (hex(address), x))
        # The mark above the failing block.
        middle = left + (0xF4000 - 0x80000) * (right - left) / float(0x80000)
        self.assertEqual(pixels[top - 6][int(middle)], (0, 0, 0))

        # The same update without the fault: "changed" is green, and no mark.
        machine = self.machine(conf=conf, primary=flash, files={"new.rom": machine.image(seed=2)})
        completed, root, (width, height, pixels) = self.render(machine, ["/x", "/i:new.rom"])
        self.assertEqual(completed.returncode, 0)
        self.assertFalse([e for e in root.iter(SVG + "path") if e.get("class") == "failed"])
        cells = [e for e in root.iter(SVG + "rect") if e.get("class") == "block"]
        self.assertEqual({c.get("fill") for c in cells}, {"#31a354"})
        self.assertEqual(pixels[int(cells[0].get("y")) + 6][left + 10], colour("#31a354"))


if __name__ == "__main__":
    unittest.main()
