"""Firmware data the program must not trust: a header, parameter block or
table that does not lie wholly inside its 0xFFFF-byte window, a ROM size of
0, and a block table that leaves the ROM each end the run with one clear
error line and exit code 2 before anything is read through them."""

import harness
from harness import NO_FLASH_INFO, banner, error_line

OPEN, CLOSE = 0x20, 0x24

# Default placement: "$ASF" header at F000:4000, tables in segment E000 with
# the layout pointer at offset 0x100, the layout table at 0x110 (ROM size at
# +6, block table offset at +10) and the block table at 0x200.
HEADER = 0xF4000
LAYOUT_POINTER = 0xE0100
LAYOUT = 0xE0110
BLOCK_TABLE = 0xE0200


def poke(address, hexbytes):
    return ("poke", "0x%X %s" % (address, hexbytes))


def blocks(*entries):
    return ("blocks", ",".join("0x%X:0x%X" % e for e in entries))


DEFAULT_BLOCKS = [(0x80000 + k * 0x10000, 0x10000) for k in range(8)]

HEADER_OUTSIDE = "ASF header does not fit in the F000 segment"
REQUEST_OUTSIDE = "Flash request block does not fit in the F000 segment"
POINTER_OUTSIDE = "Flash layout pointer does not fit in the table segment"
LAYOUT_OUTSIDE = "Flash layout table does not fit in the table segment"
ROM_SIZE_0 = "Flash layout table gives a ROM size of 0"
BLOCK_TABLE_OUTSIDE = "Block table does not fit in the table segment"
NO_BLOCKS = "Block table is empty"
TOO_MANY_BOOT_BLOCKS = "Block table has more boot blocks than blocks"
HEADER_OVERLAP = "ASF header overlaps the flash request block"
POINTER_OVERLAP = "Flash layout pointer overlaps the flash request block"
LAYOUT_OVERLAP = "Flash layout table overlaps the flash request block"
BLOCK_TABLE_OVERLAP = "Block table overlaps the flash request block"

# Tables in the F000 segment with the layout out of the way, and a parameter
# block 100 bytes behind the header, at 0xF4064 to 0xF4074.
IN_F000 = [("table_segment", "0xF000"), ("layout_offset", "0x5000"),
           ("layout_pointer_offset", "0x5100")]
FAR_REQUEST = IN_F000 + [("request_offset", "100")]


def block_outside(address):
    return "Flash block 0x%08X does not lie inside the ROM" % address


# (name, conf, message, commands the firmware saw). Problems of the F000
# segment are found before the channel opens; those of the tables after it,
# so the channel is closed again.
CASES = [
    ("signature at the last offset, header beyond the window",
     [("no_header", "1"), poke(0xFFFFA, "24415346")], HEADER_OUTSIDE, []),
    ("parameter block beyond the window",
     [("header_offset", "0xFF00"), poke(0xFFF04, "FF")], REQUEST_OUTSIDE, []),
    ("parameter block one byte beyond the window",
     [("header_offset", "0xFFE0"), ("request_offset", "14"), poke(0xFFFE4, "0F")],
     REQUEST_OUTSIDE, []),
    ("layout pointer field beyond the window", [poke(HEADER + 8, "FCFF")],
     POINTER_OUTSIDE, [OPEN, CLOSE]),
    ("layout table one byte beyond the window", [poke(LAYOUT_POINTER, "F2FF0000")],
     LAYOUT_OUTSIDE, [OPEN, CLOSE]),
    ("layout table far outside", [poke(LAYOUT_POINTER, "78563412")],
     LAYOUT_OUTSIDE, [OPEN, CLOSE]),
    ("layout table at 4 GB - 1", [poke(LAYOUT_POINTER, "FFFFFFFF")],
     LAYOUT_OUTSIDE, [OPEN, CLOSE]),
    ("ROM size 0", [("table_rom_kb", "0")], ROM_SIZE_0, [OPEN, CLOSE]),
    ("block table head beyond the window", [poke(LAYOUT + 10, "FDFF")],
     BLOCK_TABLE_OUTSIDE, [OPEN, CLOSE]),
    ("one entry too many for the window",
     [("block_table_offset", "0xFFBB"), poke(0xEFFBB, "0900")],
     BLOCK_TABLE_OUTSIDE, [OPEN, CLOSE]),
    ("block count 65535", [poke(BLOCK_TABLE, "FFFF")], BLOCK_TABLE_OUTSIDE,
     [OPEN, CLOSE]),
    ("no blocks", [poke(BLOCK_TABLE, "0000")], NO_BLOCKS, [OPEN, CLOSE]),
    ("more boot blocks than blocks", [poke(BLOCK_TABLE + 2, "0900")],
     TOO_MANY_BOOT_BLOCKS, [OPEN, CLOSE]),
    ("block below the ROM", [blocks((0x70000, 0x10000), *DEFAULT_BLOCKS[1:])],
     block_outside(0x70000), [OPEN, CLOSE]),
    ("block across the ROM end", [blocks(*DEFAULT_BLOCKS[:7], (0xF8000, 0x10000))],
     block_outside(0xF8000), [OPEN, CLOSE]),
    ("block size wrapping around", [blocks((0x80000, 0xFFFFFFFF))],
     block_outside(0x80000), [OPEN, CLOSE]),
    ("block above a 2 MB ROM",
     [("rom_kb", "2048"), blocks((0x0, 0x100000), (0x200000, 0x100000))],
     block_outside(0x200000), [OPEN, CLOSE]),
    # The layout table reports 256 KB, so the ROM starts at 0xC0000.
    ("blocks of a larger ROM", [("table_rom_kb", "256")], block_outside(0x80000),
     [OPEN, CLOSE]),
    # Firmware data that share bytes with the parameter block, which the
    # program writes for every command: the block count at the flash
    # address, the head over the status byte, the last entry over the
    # block's first byte, and so on.
    ("request inside the header", [("request_offset", "13")], HEADER_OVERLAP, []),
    ("request over the header", [("request_offset", "0")], HEADER_OVERLAP, []),
    ("block count in the flash address",
     IN_F000 + [("block_table_offset", "0x4014")], BLOCK_TABLE_OVERLAP, [OPEN, CLOSE]),
    ("block table head over the status",
     IN_F000 + [("block_table_offset", "0x401E")], BLOCK_TABLE_OVERLAP, [OPEN, CLOSE]),
    ("last entry over the first request byte",
     FAR_REQUEST + [("block_table_offset", "0x4024")], BLOCK_TABLE_OVERLAP,
     [OPEN, CLOSE]),
    ("block table over the whole request",
     FAR_REQUEST + [("block_table_offset", "0x4034")], BLOCK_TABLE_OVERLAP,
     [OPEN, CLOSE]),
    ("layout table over the last request byte",
     FAR_REQUEST + [("layout_offset", "0x4074")], LAYOUT_OVERLAP, [OPEN, CLOSE]),
    ("layout table up to the first request byte",
     FAR_REQUEST + [("layout_offset", "0x4057")], LAYOUT_OVERLAP, [OPEN, CLOSE]),
    ("layout pointer over the status",
     [("table_segment", "0xF000"), ("layout_pointer_offset", "0x401D")],
     POINTER_OVERLAP, [OPEN, CLOSE]),
]


class BadFirmwareData(harness.MachineTestCase):

    def test_an_update_over_an_overlapping_table_touches_nothing(self):
        # Without the refusal the program's own write of the flash address
        # turned the checked block count into another one.
        runs = []
        for offset in ("0x4014", "0x401E"):
            machine = self.valid_machine(conf=IN_F000 + [("block_table_offset", offset)])
            machine.write("new.rom", machine.image(seed=5))
            runs.append(machine)
        results = self.run_batch([(m, ["/x", "/i:new.rom"], None) for m in runs])
        for machine, result in zip(runs, results):
            with self.subTest(conf=machine.conf):
                self.assertRun(result, 2, banner() + error_line(BLOCK_TABLE_OVERLAP) +
                               NO_FLASH_INFO)
                self.assertEqual([e["cmd"] for e in machine.log()], [OPEN, CLOSE])
                self.assertEqual(machine.region("primary"), machine.image())

    def test_bad_data_ends_the_run_with_code_2(self):
        runs = [(case, quiet, self.machine(conf=case[1]))
                for case in CASES for quiet in (False, True)]
        results = self.run_batch(
            [(m, (["/q"] if quiet else []) + ["/s:saved.rom", "/m"], None)
             for _, quiet, m in runs])
        for ((name, _, message, commands), quiet, machine), result in zip(runs, results):
            with self.subTest(case=name, quiet=quiet):
                expected = "" if quiet else banner() + error_line(message) + NO_FLASH_INFO
                self.assertRun(result, 2, expected)
                self.assertEqual([e["cmd"] for e in machine.log()], commands)
                self.assertFalse(machine.has_file("saved.rom"))

    def test_blocks_of_partial_kilobytes_are_refused(self):
        # The channel moves whole kilobytes only, so the last partial
        # kilobyte of such a block could be neither saved nor programmed: a
        # save would hold stale bytes there and still report success. The EFI
        # build stops at its assertion on such a length instead.
        if self.runner.SUFFIX == "efi":
            self.skipTest("the EFI build asserts whole-kilobyte block lengths")
        tables = [
            ("last kilobyte split", [blocks((0x80000, 0x7FE00), (0xFFE00, 0x200))], 0x80000),
            ("one odd block", [blocks(*DEFAULT_BLOCKS[:7], (0xF0000, 0xFFFF))], 0xF0000),
        ]
        machines = [self.valid_machine(conf=conf) for _, conf, _ in tables]
        results = self.run_batch([(m, ["/s:saved.rom"], None) for m in machines])
        for (name, _, address), machine, result in zip(tables, machines, results):
            with self.subTest(table=name):
                self.assertRun(result, 2, banner() + error_line(
                    "Flash block 0x%08X is not a whole number of kilobytes" % address) +
                    NO_FLASH_INFO)
                self.assertEqual([e["cmd"] for e in machine.log()], [OPEN, CLOSE])
                self.assertFalse(machine.has_file("saved.rom"))


if __name__ == "__main__":
    import unittest
    unittest.main()
