"""rehearse: the real ktqilnx under vpc on a copy of a machine built from
firmware images nobody here wrote (Debian's SeaBIOS and OVMF), and the
report it gives: block states worked out here from the images, the boot
check, the typo warning, key presses for pieces, the picture, the history."""

import fcntl
import json
import os
import re
import struct
import subprocess
import unittest
import xml.etree.ElementTree as ElementTree

import harness
from harness.machine import format_blocks, word_sum
from harness.result import TIMEOUT_SECONDS, bin_dir

harness.only_runners("vpc")

SEABIOS = "/usr/share/seabios/bios.bin"
OVMF = "/usr/share/ovmf/OVMF.fd"
SVG = "{http://www.w3.org/2000/svg}"
STOPPED, FAILED = 124, 125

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


def rehearse(machine, args, options=()):
    completed = subprocess.run(
        [os.path.join(os.path.abspath(bin_dir()), "rehearse"), "--machine", machine.path] + list(options) +
        ["--"] + list(args),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        timeout=TIMEOUT_SECONDS)
    return completed


def report_of(completed):
    return json.loads(completed.stdout.decode())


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
                self.assertEqual((changed["address"], changed["size"], changed["erased_without_need"]),
                                 (firmware.blocks[block][0], firmware.blocks[block][1], False))
                self.assertTrue(report["boot"]["boots"])

    def test_a_failed_write_at_the_middle_block(self):
        """The 34th kilobyte write of block 16 fails: blocks before it hold
        the image, block 16 is partly written, every later block is left
        erased, the ROM ID with it, and the machine would not boot."""
        firmware = self.firmware[1]
        middle = 16
        new = firmware.changed(20)
        machine = firmware.machine(new=new, conf=[("fault", "write %d status=1" % (middle * 64 + 34))])
        completed = rehearse(machine, ["/i:new.rom"], ["--json"])
        self.assertEqual(completed.returncode, 68, completed.stderr)
        report = report_of(completed)
        self.assertEqual(report["program"]["code"], 68)
        self.assertIn("Unable to write block: 0x00100000", report["program"]["stdout"])
        self.assertEqual(report["program"]["meaning"], "writing a block failed")
        expected = ["same"] * middle + ["partial"] + ["erased"] * (31 - middle)
        self.assertEqual(states(report), expected)
        partial = report["blocks"][middle]
        self.assertEqual((partial["kb_written"], partial["kb_total"], partial["failed"]), (33, 64, True))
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
            {"argument": "/i", "note": "no file name, so nothing to do: write /i:FILE as one argument"},
            {"argument": "new.rom", "note": "not an option: the program stops reading here and ignores "
                                            "/m, drops the DMI requests, and goes on with what came before"}])

    def test_pieces_take_one_key_each(self):
        firmware = self.firmware[0]
        new = firmware.changed(5)
        # Equal pieces are what the program's position arithmetic expects.
        pieces = {"new.001": new[:len(new) // 4], "new.002": new[len(new) // 4:len(new) // 2],
                  "new.003": new[len(new) // 2:3 * len(new) // 4], "new.004": new[3 * len(new) // 4:]}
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
                    self.assertIn("Insert BIOS Flash disk 4 \r", report["program"]["stdout"])
                else:
                    supplied = report["keys"]["supplied"]
                    self.assertEqual(report["program"]["stopped"],
                                     "the program waits for key press %d at the prompt for the next "
                                     "piece; %d supplied (--keys N or --keys-from FILE)"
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
        self.assertIn("  blocks 2-3     0x000E8000-0x000EFFFF   0x00008000-0x0000FFFF   2 x 0x4000   "
                      "changed (non-critical)\n", text)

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
        self.assertEqual((report["keys"]["prompts"], report["program"]["stdout"]), (0, ""))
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
                self.assertEqual([int(c.get("data-index")) for c in cells], list(range(len(firmware.blocks))))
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
        self.assertRegex(lines[0], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ exit=0 changed=1 same=7 erased=0 "
                                   r"partial=0 blocks=primary:0x000F4000 args=/i:new.rom$")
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
                (["/i", "new.rom"], [], "the boot-block sum is 0x%08X, not 0, as it was before the run" % total),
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
        self.assertEqual(report["program"]["meaning"], "the ROM file's boot-block area does not sum to zero")
        self.assertTrue(report["program"]["next"].startswith("Nothing was erased."))
        self.assertEqual(report["blocks"], [])

    def test_a_wrong_size_image_is_explained(self):
        """SeaBIOS (128 KB) offered to the OVMF machine (2 MB): the program
        says only "Unable to read from disk"; the report names the sizes."""
        machine = self.firmware[1].machine(new=self.firmware[0].flash)
        completed = rehearse(machine, ["/i:new.rom"])
        self.assertEqual(completed.returncode, 49)
        text = completed.stdout.decode()
        self.assertIn("\nexit code 49: reading the ROM or diagnostic file fell short and no further "
                      "piece could complete it\n", text)
        self.assertRegex(text, r"\nimage new.rom: 131072 bytes for a ROM of 2097152; ROM ID \"[^\n]*\", "
                               r"the flash's \"[^\n]*\" \(the first 5 bytes differ\); boot-block sum not "
                               r"reached \(the read stops at 0x00020000\)\n")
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
                 "rehearse: cannot write the picture missing/map.svg: No such file or directory\n")):
            with self.subTest(blocked=blocked):
                machine = firmware.machine(new=new)
                if blocked:
                    os.mkdir(os.path.join(machine.path, blocked))
                completed = subprocess.run(
                    [os.path.join(os.path.abspath(bin_dir()), "rehearse"), "--machine", machine.path,
                     "--in-place"] + options + ["--", "/i:new.rom"], cwd=machine.path,
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    timeout=TIMEOUT_SECONDS)
                self.assertEqual((completed.returncode, completed.stdout.decode(), completed.stderr.decode()),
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
        self.assertEqual((completed.returncode, completed.stdout.decode(), completed.stderr.decode()),
                         (FAILED, "", "rehearse: %s: the machine directory is in use by another run\n"
                          % machine.path))
        self.assertFalse(machine.has_file("history"))

    def test_a_machine_vpc_refuses_is_a_runner_failure(self):
        machine = self.firmware[0].machine(conf=[("host_fault", "MapPhysMem 1")])
        completed = rehearse(machine, ["/s:x.rom"])
        self.assertEqual(completed.returncode, FAILED)
        self.assertIn("the run failed before or around the program: vpc: ", completed.stdout.decode())


if __name__ == "__main__":
    unittest.main()
