"""mkrom with images nobody here wrote (Debian's SeaBIOS and OVMF): --from
keeps every byte unless --fix-boot-sum asks, and lists each one it changes;
--check tells, for each mistake a technician makes, what /i, /i /k and /i /c
would answer, and ktqilnx (under vpc where it is built) answers so. The
runner of the suite plays no part, so this runs once (sim)."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness.machine import Machine, format_blocks, make_image, word_sum
from harness.result import bin_dir
from harness.runners import vpc

harness.only_runners("sim")

SEABIOS = "/usr/share/seabios/bios.bin"
OVMF = "/usr/share/ovmf/OVMF.fd"
SEABIOS_BLOCKS = [(0xE0000 + i * 0x4000, 0x4000) for i in range(8)]
SEABIOS_CONF = [("rom_kb", 128), ("blocks", format_blocks(SEABIOS_BLOCKS)), ("boot_blocks", 2)]


def tool(name, *args, cwd=None):
    return subprocess.run([os.path.join(os.path.abspath(bin_dir()), name)] + list(args), cwd=cwd,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class MkromFrom(harness.MachineTestCase):

    def setUp(self):
        super().setUp()
        if not os.path.exists(SEABIOS):
            self.skipTest("seabios is not installed (scripts/setup)")
        self.raw = read(SEABIOS)
        self.machine_dir = self.machine(conf=SEABIOS_CONF)

    def test_a_real_image_keeps_every_byte(self):
        out = os.path.join(self.machine_dir.path, "new.rom")
        done = tool("mkrom", "--machine", self.machine_dir.path, "--from", SEABIOS, "-o", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(read(out), self.raw)
        total = word_sum(self.raw[0x18000:0x20000])
        self.assertEqual(done.stdout.decode(),
                         "mkrom: the boot-block sum is 0x%08X, not 0: /i refuses this image "
                         "(--fix-boot-sum makes it 0)\n" % total)

    def test_fix_boot_sum_lists_each_byte_it_changes(self):
        out = os.path.join(self.machine_dir.path, "new.rom")
        done = tool("mkrom", "--machine", self.machine_dir.path, "--from", SEABIOS, "-o", out,
                    "--fix-boot-sum")
        self.assertEqual(done.returncode, 0, done.stderr)
        fixed = read(out)
        self.assertEqual(word_sum(fixed[0x18000:0x20000]), 0)
        differences = [i for i in range(len(fixed)) if fixed[i] != self.raw[i]]
        self.assertEqual(done.stdout.decode(), "".join(
            "mkrom: offset 0x%08X: 0x%02X -> 0x%02X (boot-block sum made 0, --fix-boot-sum)\n"
            % (i, self.raw[i], fixed[i]) for i in differences))
        self.assertTrue(1 <= len(differences) <= 4)
        self.assertTrue(all(0x18000 <= i < 0x18004 for i in differences))

    def test_break_boot_block_changes_only_a_sum_that_is_0(self):
        """SeaBIOS's own sum is not 0, so --break-boot-block leaves it as it
        is; with --fix-boot-sum first, one bit of the balancing word goes,
        each change named by the option that made it."""
        out = os.path.join(self.machine_dir.path, "new.rom")
        done = tool("mkrom", "--machine", self.machine_dir.path, "--from", SEABIOS, "-o", out,
                    "--break-boot-block")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(read(out), self.raw)
        self.assertEqual(done.stdout.decode(),
                         "mkrom: the boot-block sum is 0x%08X, not 0, already: --break-boot-block "
                         "changes no byte\n" % word_sum(self.raw[0x18000:0x20000]))
        done = tool("mkrom", "--machine", self.machine_dir.path, "--from", SEABIOS, "-o", out,
                    "--fix-boot-sum", "--break-boot-block")
        self.assertEqual(done.returncode, 0, done.stderr)
        broken = read(out)
        lines = done.stdout.decode().splitlines()
        self.assertTrue(all(line.endswith("(boot-block sum made 0, --fix-boot-sum)")
                            for line in lines[:-1]), lines)
        self.assertRegex(lines[-1], r"^mkrom: offset 0x00018000: 0x[0-9A-F]{2} -> 0x[0-9A-F]{2} "
                                    r"\(boot-block sum made nonzero, --break-boot-block\)$")
        self.assertEqual(word_sum(broken[0x18000:0x20000]),
                         1 if broken[0x18000] & 1 else 0xFFFFFFFF)
        self.assertEqual([i for i in range(len(broken))
                          if broken[i] != self.raw[i] and i >= 0x18004], [])

    def test_a_short_image_goes_to_the_top_unless_asked_otherwise(self):
        """The reset vector is at the top of the flash: a 128 KB image on a
        256 KB machine fills its upper half; --at-start puts it at offset
        0. The padding is listed either way."""
        machine = self.machine(conf=[("rom_kb", 256)])
        out = os.path.join(machine.path, "new.rom")
        pad = b"\xff" * 0x20000
        for extra, image, padding in (
                ((), pad + self.raw, "offsets 0x00000000-0x0001FFFF: 0xFF padding below the "
                                     "image, which ends at the top of the ROM"),
                (("--at-start",), self.raw + pad,
                 "offsets 0x00020000-0x0003FFFF: 0xFF padding above the image, --at-start")):
            with self.subTest(extra=extra):
                done = tool("mkrom", "--machine", machine.path, "--from", SEABIOS, "-o", out,
                            *extra)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(read(out), image)
                self.assertTrue(done.stdout.decode().startswith(
                    "mkrom: %s (%s holds 131072 bytes, the ROM 262144)\n" % (padding, SEABIOS)),
                    done.stdout)

    def test_at_start_needs_a_short_from(self):
        for args in (("--at-start",), ("--from", SEABIOS, "--at-start")):
            with self.subTest(args=args):
                done = tool("mkrom", "--machine", self.machine_dir.path, "-o", "x.rom", *args,
                            cwd=self.machine_dir.path)
                self.assertEqual((done.returncode, done.stderr.decode()),
                                 (2, "mkrom: --at-start goes with a --from file shorter than "
                                     "the ROM\n"))

    def test_fix_boot_sum_needs_from(self):
        done = tool("mkrom", "--machine", self.machine_dir.path, "-o", "x.rom", "--fix-boot-sum",
                    cwd=self.machine_dir.path)
        self.assertEqual((done.returncode, done.stderr.decode()),
                         (2, "mkrom: --fix-boot-sum goes with --from; other images always get a "
                             "valid sum\n"))


class MkromCheck(harness.MachineTestCase):
    """A machine whose flash is SeaBIOS with a valid boot block; each case
    an image with one mistake."""

    def setUp(self):
        super().setUp()
        for path in (SEABIOS, OVMF):
            if not os.path.exists(path):
                self.skipTest("%s is not installed (scripts/setup)" % path)
        self.raw = read(SEABIOS)
        self.m = self.machine(conf=SEABIOS_CONF)
        done = tool("mkrom", "--machine", self.m.path, "--from", SEABIOS, "-o",
                    os.path.join(self.m.path, "primary.rom"), "--fix-boot-sum")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.flash = self.m.region("primary")

    def check(self, name, data=None, *extra):
        path = os.path.join(self.m.path, name)
        if data is not None:
            with open(path, "wb") as out:
                out.write(data)
        return tool("mkrom", "--check", path, "--machine", self.m.path, *extra)

    def answers(self, done):
        text = done.stdout.decode()
        return text[text.index("would the program accept it:\n"):]

    def mistakes(self):
        """(file name, bytes, --check exit status, its answers)."""
        foreign = make_image(128, SEABIOS_BLOCKS, 2, b"OTHERBRD")
        headers = bytearray(self.flash)
        for n in range(8):
            at = 0x1000 * n
            headers[at:at + 16] = b"VRXNCBLK" + bytes(4) + (0x1000).to_bytes(4, "little")
        return [
            ("good.rom", self.flash, 0,
             "  /i      accepted: 8 of 8 blocks would be erased, written and verified\n"),
            ("raw.rom", self.raw, 1,
             "  /i      refused with exit code 5: Rom file boot block is not valid.\n"
             "  /i /k   refused with exit code 5: Rom file boot block is not valid.\n"
             "  /i /c   refused with exit code 5: Rom file boot block is not valid.\n"
             "advice      an image not built for this firmware has a nonzero boot-block sum; "
             "to rehearse it anyway: mkrom --machine %s --from %s --fix-boot-sum -o fixed.rom, "
             "then rehearse /i:fixed.rom\n" % (self.m.path, os.path.join(self.m.path, "raw.rom"))),
            ("foreign.rom", foreign, 1,
             "  /i      refused with exit code 4: ROM file ROMID is not compatible with existing "
             "BIOS ROMID. (/x skips this check)\n"),
            ("half.rom", self.flash[:0x10000], 1,
             "  /i      refused with exit code 49: Unable to read from disk (the file ends at "
             "65536 bytes, the ROM holds 131072, and its name has no piece ending "
             "(.001 to .008))\n"),
            ("ovmf.rom", read(OVMF), 1, None),
            ("piece.001", self.flash[:0x10000], 1,
             "  /i      would wait: the program would show \"Insert BIOS Flash disk 2\" and wait "
             "until %s can be opened\n" % os.path.join(self.m.path, "piece.002")),
            ("headers.rom", bytes(headers), 0,
             "  /i      accepted: 8 of 8 blocks would be erased, written and verified\n"
             "  /i /k   refused with exit code 6: Error! This BIOS version has more Not-Critical "
             "blocks then normally supported\n"
             "  /i /c   refused with exit code 6: Error! This BIOS version has more Not-Critical "
             "blocks then normally supported\n"),
        ]

    def test_each_mistake_gets_its_answer(self):
        cases = self.mistakes()
        rom_id = self.flash[0x20000 - 32:0x20000 - 24]
        for name, data, status, answer in cases:
            with self.subTest(name):
                done = self.check(name, data)
                self.assertEqual(done.returncode, status, done.stderr)
                if answer is not None:
                    self.assertTrue(self.answers(done).startswith(
                        "would the program accept it:\n" + answer), self.answers(done))
        done = self.check("ovmf.rom")
        self.assertIn("size        2097152 bytes against a ROM of 131072: only the first ROM size "
                      "bytes are used\n", done.stdout.decode())
        done = self.check("good.rom")
        self.assertIn("ROM ID      image \"%s\" (%s) at offset 0x0001FFE0\n" % (
            "".join(chr(b) if 0x20 <= b < 0x7F and b not in b'"\\' else "." for b in rom_id),
            rom_id.hex().upper()), done.stdout.decode())
        self.assertIn("boot blocks offsets 0x00018000-0x0001FFFF, flash 0x000F8000-0x000FFFFF, "
                      "word sum 0x00000000: valid\n", done.stdout.decode())
        self.assertNotIn("advice", done.stdout.decode())

    def test_one_of_a_kind_is_counted_in_the_singular(self):
        machine = self.machine(conf=[("rom_kb", 64), ("blocks", "0xF0000:0x10000"),
                                     ("boot_blocks", 1)])
        path = os.path.join(machine.path, "new.rom")
        with open(path, "wb") as out:
            out.write(machine.image())
        done = tool("mkrom", "--check", path, "--machine", machine.path)
        self.assertIn("machine     ROM of 65536 bytes (64 KB) at flash address 0x000F0000, "
                      "1 block, 1 boot block\n", done.stdout.decode())

    def test_the_program_ends_as_predicted(self):
        """ktqilnx /i, /i /k and /i /c on the same machine end with the exit
        codes --check predicts for each image, so the two cannot drift
        apart (an image the program would wait for a disk for is left out)."""
        runner = vpc if os.path.exists(vpc.program()) else harness.runner()
        runs, predicted = [], []
        for name, data, _, _ in self.mistakes():
            report = json.loads(self.check(name, data, "--json").stdout.decode())
            for key, extra in (("/i", []), ("/i /k", ["/k"]), ("/i /c", ["/c"])):
                code = report["accepts"][key]["code"]
                if code is None:
                    continue
                root = tempfile.mkdtemp(prefix="ktqi-mkrom-", dir=getattr(runner, "machine_root",
                                                                          lambda: None)())
                self.addCleanup(shutil.rmtree, root, True)
                machine = Machine(root, conf=SEABIOS_CONF, primary=self.flash,
                                  files={name: data})
                runs.append((machine, ["/i:" + name] + extra, None))
                predicted.append(((name, key), code))
        results = runner.run_batch(runs)
        self.assertEqual([(case, result.code) for (case, _), result in zip(predicted, results)],
                         predicted)

    def test_pieces_are_followed_and_counted(self):
        for n, piece in enumerate((self.flash[:0x10000], self.flash[0x10000:]), 1):
            with open(os.path.join(self.m.path, "new.00%d" % n), "wb") as out:
                out.write(piece)
        done = self.check("new.001")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.decode().startswith(
            "image       %s + %s (131072 bytes, 1 key press for the pieces)\n" % (
                os.path.join(self.m.path, "new.001"), os.path.join(self.m.path, "new.002"))))

    def test_json_names_the_headers_and_their_blocks(self):
        image = bytearray(self.flash)
        image[0x4000:0x4010] = b"VRXNCBLK" + bytes(4) + (0x8000).to_bytes(4, "little")
        done = self.check("nc.rom", bytes(image), "--json")
        report = json.loads(done.stdout.decode())
        self.assertEqual(report["noncritical"], [
            {"index": 0, "offset": 0x4000, "address": 0xE4000, "size": 0x8000, "blocks": [1, 2]}])
        self.assertEqual([b["noncritical"] for b in report["blocks"]],
                         [[], [0], [0], [], [], [], [], []])
        self.assertEqual([b["boot"] for b in report["blocks"]], [False] * 6 + [True] * 2)
        self.assertEqual(report["accepts"]["/i /k"]["reason"],
                         "accepted: 2 of 8 blocks would be erased, written and verified")
        self.assertEqual(report["accepts"]["/i /c"]["reason"],
                         "accepted: 6 of 8 blocks would be erased, written and verified")


class EfirunHelp(unittest.TestCase):

    def test_help_is_not_an_error(self):
        if not os.path.exists(os.path.join(bin_dir(), "efirun")):
            self.skipTest("efirun is built only with the EFI deliverable")
        done = tool("efirun", "--help")
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertTrue(done.stdout.startswith(b"efirun: runs the EFI application"))


if __name__ == "__main__":
    unittest.main()
