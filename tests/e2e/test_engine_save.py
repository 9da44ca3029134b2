"""/s: the saved file equals the flash that the run reads, laid out by flash
address whatever the order of the block table; the progress display shows
every kilobyte in table order; a failed read or write ends the run with its
code, keeping what was saved before it."""

from harness import (CREATE_FAILED, READING_FLASH, WRITE_FAILED, banner,
                     flash_read_progress, kilobytes, progress_line, progress_start,
                     read_block_failed)
from harness.engine import SMALL, SMALL_BLOCKS, EngineTestCase
from harness.machine import format_blocks, make_image

READ = 0x21

DESCENDING = [(0xF0000 - k * 0x10000, 0x10000) for k in range(8)]
UNEVEN = [(0x80000, 0x40000), (0xC0000, 0x20000), (0xE0000, 0x10000),
          (0xF0000, 0x8000), (0xF8000, 0x4000), (0xFC000, 0x2000),
          (0xFE000, 0x1000), (0xFF000, 0x1000)]
FOUR_KB_BLOCKS = [(0x80000 + k * 0x1000, 0x1000) for k in range(128)]


class SaveFlash(EngineTestCase):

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
            ("4 KB blocks", [("blocks", format_blocks(FOUR_KB_BLOCKS)), ("boot_blocks", "4")]),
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
                          read_block_failed(address))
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

    def test_saved_file_equals_the_flash_of_small_blocks(self):
        geometries = [
            SMALL,
            # Table order is not address order: the file still follows the
            # addresses.
            [("rom_kb", 128),
             ("blocks", format_blocks(list(reversed(SMALL_BLOCKS))))],
            [("rom_kb", 64), ("blocks", "0xF0000:0x8000,0xF8000:0x4000,"
                                        "0xFC000:0x2000,0xFE000:0x2000"),
             ("boot_blocks", 2)],
        ]
        machines = []
        for conf in geometries:
            machine = self.machine(conf=conf)
            machine.write_region("primary", machine.image(seed=1))
            machines.append(machine)
        results = self.run_batch([(m, ["/s:saved.rom"], None) for m in machines])
        for machine, result in zip(machines, results):
            with self.subTest(conf=machine.conf):
                self.assertRun(result, 0, banner() + flash_read_progress(machine))
                self.assertEqual(machine.file("saved.rom"), machine.region("primary"))

    def test_save_overwrites_an_existing_file(self):
        machine = self.small_machine(files={"saved.rom": b"x" * 300000})
        self.assertRun(self.run_program(machine, ["/s:saved.rom"]), 0,
                       banner() + flash_read_progress(machine))
        self.assertEqual(machine.file("saved.rom"), machine.region("primary"))

    def test_failing_read_keeps_the_blocks_before_it(self):
        # Read commands: discovery's ROM ID read first, then 16 per block.
        cases = [
            ("read 18 status=1", 16),      # first KB of block 1
            ("read 18 checksum", 16),
            ("read 20 status=3", 18),      # third KB of block 1
            ("read 2 status=1", 0),        # first KB of block 0
        ]
        machines = [self.small_machine(conf=[("fault", fault)])
                    for fault, _ in cases]
        results = self.run_batch([(m, ["/s:saved.rom"], None) for m in machines])
        for machine, (fault, shown), result in zip(machines, cases, results):
            with self.subTest(fault=fault):
                failing = kilobytes(SMALL_BLOCKS)[shown]
                block = failing - failing % 0x4000
                lines = "".join(progress_line(READING_FLASH, a, SMALL_BLOCKS[0][0],
                                              machine.rom_size)
                                for a in kilobytes(SMALL_BLOCKS)[:shown + 1])
                self.assertRun(result, 66, banner() + progress_start(READING_FLASH) +
                               lines + read_block_failed(block))
                saved = block - machine.rom_base
                self.assertEqual(machine.file("saved.rom"),
                                 machine.region("primary")[:saved])

    def test_backup_reaches_the_disk_before_anything_is_erased(self):
        # The save file is forced onto the disk before it is closed; when
        # that fails the backup may be lost to a power cut during the
        # update, so the run ends as for a short write.
        if not self.runner.HOST_FAULTS:
            self.skipTest("the flush failure is injected by the in-process backend")
        machine = self.small_machine(conf=[("host_fault", "FlushFileToDisk 1")])
        machine.write("new.rom", machine.image(seed=3))
        before = self.regions(machine)
        self.assertRun(self.run_program(machine, ["/s:saved.rom", "/i:new.rom"]), 51,
                       banner() + flash_read_progress(machine) +
                       WRITE_FAILED)
        self.assertUntouched(machine, before)
        self.assertEqual([e["cmd"] for e in machine.log()], [0x20] + [0x21] * 129 + [0x24])

    def test_save_to_a_device(self):
        # A device has no disk copy to force out: writing it is all.
        if not self.runner.DEVICE_FILES:
            self.skipTest("no device files for this runner's program")
        machine = self.small_machine()
        self.assertRun(self.run_program(machine, ["/s:/dev/null"]), 0,
                       banner() + flash_read_progress(machine))

    def test_file_that_cannot_be_created_or_written(self):
        machine = self.small_machine()
        self.assertRun(self.run_program(machine, ["/s:nodir/saved.rom"]), 50,
                       banner() + CREATE_FAILED)
        if not self.runner.DEVICE_FILES:
            return
        # A full disk: the first block is read, its first write fails.
        lines = "".join(progress_line(READING_FLASH, a, SMALL_BLOCKS[0][0],
                                      machine.rom_size)
                        for a in kilobytes(SMALL_BLOCKS[:1]))
        self.assertRun(self.run_program(machine, ["/s:/dev/full"]), 51,
                       banner() + progress_start(READING_FLASH) + lines +
                       WRITE_FAILED)


if __name__ == "__main__":
    import unittest
    unittest.main()
