"""/s: the saved file equals the flash that the run reads, the progress
display shows every kilobyte in table order, and a failed read or write
ends the run with its code, leaving what was saved so far."""

import harness
from harness import (READING_FLASH, banner, error_line, flash_read_progress,
                     kilobytes, progress_line, progress_start)
from harness.machine import format_blocks, make_image

READ = 0x21

DESCENDING = [(0xF0000 - k * 0x10000, 0x10000) for k in range(8)]
UNEVEN = [(0x80000, 0x40000), (0xC0000, 0x20000), (0xE0000, 0x10000),
          (0xF0000, 0x8000), (0xF8000, 0x4000), (0xFC000, 0x2000),
          (0xFE000, 0x1000), (0xFF000, 0x1000)]
SMALL = [(0x80000 + k * 0x1000, 0x1000) for k in range(128)]


class SaveFlash(harness.MachineTestCase):

    def test_saved_file_equals_the_flash_for_every_geometry(self):
        geometries = [
            ("512 KB default", []),
            ("128 KB", [("rom_kb", "128")]),
            ("64 KB, one block", [("rom_kb", "64")]),
            ("1 KB", [("rom_kb", "1")]),
            ("4 KB", [("rom_kb", "4"), ("blocks", "0xFF000:0x1000")]),
            ("1 MB, base 0", [("rom_kb", "1024")]),
            ("2 MB, base 0", [("rom_kb", "2048")]),
            ("uneven blocks", [("blocks", format_blocks(UNEVEN)), ("boot_blocks", "2")]),
            ("4 KB blocks", [("blocks", format_blocks(SMALL)), ("boot_blocks", "4")]),
            # Progress follows the table order; below the first block's
            # address the percentage wraps around.
            ("descending table", [("blocks", format_blocks(DESCENDING))]),
        ]
        machines = [self.valid_machine(conf=conf) for _, conf in geometries]
        results = self.run_batch([(m, ["/s:saved.rom"], None) for m in machines])
        for (name, _), machine, result in zip(geometries, machines, results):
            with self.subTest(geometry=name):
                flash = machine.region("primary")
                self.assertRun(result, 0, banner() + flash_read_progress(machine))
                self.assertEqual(machine.file("saved.rom"), flash)
                # Saving changes nothing in the flash.
                self.assertEqual(flash, machine.image())
                reads = [e for e in machine.log() if e["cmd"] == READ]
                # Discovery reads the ROM's last kilobyte first, then the save
                # reads every kilobyte of every block in table order.
                self.assertEqual(reads[0]["addr"],
                                 machine.rom_base + machine.rom_size - 1024)
                self.assertEqual([e["addr"] for e in reads[1:]],
                                 kilobytes(machine.blocks))
                self.assertEqual({e["len"] for e in reads}, {1024})
                self.assertEqual({e["status"] for e in reads}, {0})

    def test_descending_progress_wraps(self):
        # A spot check of the arithmetic the table above relies on.
        machine = self.valid_machine(conf=[("blocks", format_blocks(DESCENDING))])
        self.assertEqual(progress_line(READING_FLASH, 0x80000, 0xF0000, 0x80000),
                         READING_FLASH + "0x00080000 (8104%)" + " " * 21 + "\r")
        self.assertIn(progress_line(READING_FLASH, 0x80000, 0xF0000, 0x80000),
                      self.run_program(machine, ["/s:saved.rom"]).stdout)

    def test_the_selected_region_is_saved(self):
        cases = [
            ("secondary selected", [("selected", "secondary")], "secondary"),
            ("secondary by state", [], "secondary"),
            ("diagnostic switched in", [("diag_in", "1")], "diag"),
        ]
        machines = []
        for name, conf, _ in cases:
            state = {"selected": "secondary"} if name == "secondary by state" else None
            machine = self.machine(conf=conf, state=state)
            machine.write_region("primary", make_image(seed=1))
            machine.write_region("secondary", make_image(seed=2))
            machine.write_region("diag", make_image(seed=3))
            machines.append(machine)
        results = self.run_batch([(m, ["/s:saved.rom"], None) for m in machines])
        for (name, _, region), machine, result in zip(cases, machines, results):
            with self.subTest(case=name):
                self.assertRun(result, 0, banner() + flash_read_progress(machine))
                self.assertEqual(machine.file("saved.rom"), machine.region(region))

    def test_quiet_save_prints_nothing(self):
        machine = self.valid_machine()
        self.assertRun(self.run_program(machine, ["/q", "/s:saved.rom"]), 0, "")
        self.assertEqual(machine.file("saved.rom"), machine.region("primary"))

    def test_an_existing_file_is_replaced(self):
        machine = self.valid_machine(files={"saved.rom": b"\x5a" * (512 * 1024 + 100)})
        self.assertRun(self.run_program(machine, ["/s:saved.rom"]), 0,
                       banner() + flash_read_progress(machine))
        self.assertEqual(machine.file("saved.rom"), machine.region("primary"))

    def test_erased_flash_is_saved_as_it_is(self):
        machine = self.machine()
        self.assertRun(self.run_program(machine, ["/s:saved.rom"]), 0,
                       banner() + flash_read_progress(machine))
        self.assertEqual(machine.file("saved.rom"), b"\xff" * machine.rom_size)

    def test_failed_read_leaves_the_blocks_saved_so_far(self):
        # Command 1 of the reads is discovery's; the save's kilobytes follow.
        cases = [
            ("first kilobyte", "status=1", 1, 0),
            ("first kilobyte, status 2", "status=2", 1, 0),
            ("first kilobyte of block 2", "status=1", 65, 1),
            ("middle of block 3, bad checksum", "checksum", 128 + 7, 2),
            ("last kilobyte", "status=1", 512, 7),
        ]
        machines = [self.valid_machine(conf=[("fault", "read %d %s" % (n + 1, effect))])
                    for _, effect, n, _ in cases]
        results = self.run_batch([(m, ["/s:saved.rom"], None) for m in machines])
        for (name, _, failing, block), machine, result in zip(cases, machines, results):
            with self.subTest(case=name):
                address = machine.blocks[block][0]
                positions = kilobytes(machine.blocks)[:failing]
                stdout = (banner() + progress_start(READING_FLASH) +
                          "".join(progress_line(READING_FLASH, p, 0x80000, 0x80000)
                                  for p in positions) +
                          error_line("Unable to read block: 0x%08X\n" % address))
                self.assertRun(result, 66, stdout)
                self.assertEqual(machine.file("saved.rom"),
                                 machine.region("primary")[:block * 0x10000])
                # No read after the failed one; the channel still closes.
                self.assertEqual([e["cmd"] for e in machine.log()],
                                 [0x20] + [READ] * (failing + 1) + [0x24])

    def test_quiet_failed_read_prints_nothing(self):
        machine = self.valid_machine(conf=[("fault", "read 3 status=1")])
        self.assertRun(self.run_program(machine, ["/q", "/s:saved.rom"]), 66, "")
        self.assertEqual(machine.file("saved.rom"), b"")


if __name__ == "__main__":
    import unittest
    unittest.main()
