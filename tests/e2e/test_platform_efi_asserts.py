"""The EFI build's own checks: a table segment whose low 12 bits are not
zero, and a block length that is not a whole number of kilobytes, end the
run with the assertion line naming the source file and line, status 1, and
no shutdown (the flash channel is never closed)."""

import os
import unittest

from harness import MachineTestCase, banner, make_image, only_runners
from harness.machine import format_blocks

only_runners("efi")

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

OPEN, READ, ERASE, WRITE, CLOSE, BOOT = 0x20, 0x21, 0x22, 0x23, 0x24, 0x26


def assertion(source, expression, function=None):
    """The diagnostic of the check KTQI_ASSERT(expression) in source (the
    first one inside function, when given), with its line number read from
    the source so that edits elsewhere in the file do not break the test."""
    with open(os.path.join(SOURCE_ROOT, source)) as f:
        lines = f.read().split("\n")
    start = 0
    if function is not None:
        start = next(i for i, text in enumerate(lines) if text.startswith("int %s(" % function))
    number = next(i for i in range(start, len(lines))
                  if "KTQI_ASSERT(%s);" % expression in lines[i]) + 1
    return 'assertion "%s" failed: file "%s", line %d\n' % (expression, source, number)


TABLE_SEGMENT = assertion("flash/biosinfo.cpp", "(tableSegment & 0x0FFFu) == 0")
WHOLE_KB = "length % kChunkSize == 0"


def flashifc_line(function):
    return assertion("flash/flashifc.cpp", WHOLE_KB, function)


class EfiAssertions(MachineTestCase):

    def assertAsserted(self, machine, result, line, commands):
        self.assertEqual(result.code, 1, result)
        self.assertTrue(result.stdout.startswith(banner()), result)
        self.assertTrue(result.stdout.endswith(line), result)
        self.assertEqual(result.stdout.count("assertion"), 1, result)
        self.assertEqual(result.stderr, "")
        log = [entry["cmd"] for entry in machine.log()]
        self.assertEqual(log, commands)
        self.assertNotIn(CLOSE, log)

    def test_table_segment_off_a_64k_boundary(self):
        """Asserted right after the channel opened, before the table window
        is used: only the open command reaches the firmware."""
        segments = [0xE800, 0xE001, 0xE100, 0xF010, 0x1800, 0xEFFF]
        machines = [self.machine(conf=[("table_segment", "0x%X" % s)], primary=make_image())
                    for s in segments]
        results = self.run_batch([(m, ["/s:out.rom"], None) for m in machines])
        for segment, machine, result in zip(segments, machines, results):
            with self.subTest(segment=hex(segment)):
                self.assertEqual(result.stdout, banner() + TABLE_SEGMENT)
                self.assertAsserted(machine, result, TABLE_SEGMENT, [OPEN])
                self.assertFalse(machine.has_file("out.rom"))

    def test_aligned_table_segments_pass(self):
        """Segments on a 64 KB boundary, in conventional memory and in the
        legacy area alike, discover and save as usual."""
        segments = [0xE000, 0xF000, 0xC000, 0x1000, 0x7000]
        image = make_image()
        machines = [self.machine(conf=[("table_segment", "0x%X" % s)], primary=image)
                    for s in segments]
        results = self.run_batch([(m, ["/s:out.rom"], None) for m in machines])
        for segment, machine, result in zip(segments, machines, results):
            with self.subTest(segment=hex(segment)):
                self.assertEqual(result.code, 0, result)
                self.assertNotIn("assertion", result.stdout)
                self.assertEqual(machine.file("out.rom"), image)
                self.assertEqual(machine.log()[-1]["cmd"], CLOSE)

    def test_block_length_not_whole_kilobytes(self):
        """Discovery lets a block that lies inside the ROM through whatever
        its length; the first pass that reads, writes or verifies it in
        kilobyte chunks asserts, and an update asserts before it erases."""
        rom_kb = 128
        base = 0x100000 - rom_kb * 1024
        ragged = [(base, 0x10200), (base + 0x10200, 0xFE00)]
        tail = [(base, 0x10000), (base + 0x10000, 0xFC00), (base + 0x1FC00, 0x300)]
        cases = [
            # (blocks, args, check that fires, commands before it)
            (ragged, ["/s:out.rom"], flashifc_line("ReadFlashBlock"), [OPEN, READ]),
            (tail, ["/s:out.rom"], flashifc_line("ReadFlashBlock"),
             [OPEN, READ] + [READ] * (0x10000 // 1024 + 0xFC00 // 1024)),
            # The update asserts before its erase pass: the flash is never
            # left erased by a run that cannot program it.
            (ragged, ["/i:new.rom"],
             assertion("engine/flashpass.cpp", "block.size % kChunkSize == 0"),
             [OPEN, READ, BOOT]),
        ]
        items = []
        for blocks, args, _, _ in cases:
            conf = [("rom_kb", rom_kb), ("blocks", format_blocks(blocks)), ("boot_blocks", 1)]
            image = make_image(rom_kb, blocks, 1)
            new = make_image(rom_kb, blocks, 1, seed=1)
            machine = self.machine(conf=conf, primary=image, files={"new.rom": new})
            items.append((machine, args, None))
        results = self.run_batch(items)
        for (machine, args, _), (blocks, _, line, commands), result in zip(
                items, cases, results):
            with self.subTest(args=args, blocks=format_blocks(blocks)):
                self.assertAsserted(machine, result, line, commands)


if __name__ == "__main__":
    unittest.main()
