"""/s: the saved file is the flash, laid out by flash address, whatever
the order of the block table; a failing read or write keeps what was saved
before it."""

import harness
from harness import (READING_FLASH, banner, error_line, flash_read_progress,
                     kilobytes, progress_line, progress_start)

from test_engine_update import SMALL, SMALL_BLOCKS, EngineTestCase


def blocks_conf(blocks):
    return ",".join("0x%X:0x%X" % b for b in blocks)


class SaveFlash(EngineTestCase):

    def test_saved_file_equals_the_flash(self):
        geometries = [
            [],
            SMALL,
            # Table order is not address order: the file still follows the
            # addresses.
            [("rom_kb", 128),
             ("blocks", blocks_conf(list(reversed(SMALL_BLOCKS))))],
            [("rom_kb", 64), ("blocks", "0xF0000:0x8000,0xF8000:0x4000,"
                                        "0xFC000:0x2000,0xFE000:0x2000"),
             ("boot_blocks", 2)],
            [("rom_kb", 2048)],
            [("selected", "secondary")],
        ]
        machines = []
        for conf in geometries:
            machine = self.machine(conf=conf)
            machine.write_region("primary", machine.image(seed=1))
            machine.write_region("secondary", machine.image(seed=2))
            machines.append(machine)
        results = self.run_batch([(m, ["/s:saved.rom"], None) for m in machines])
        for machine, result in zip(machines, results):
            with self.subTest(conf=machine.conf):
                self.assertRun(result, 0, banner() + flash_read_progress(machine))
                region = "secondary" if ("selected", "secondary") in machine.conf \
                    else "primary"
                self.assertEqual(machine.file("saved.rom"), machine.region(region))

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
                               lines + error_line("Unable to read block: 0x%08X\n" % block))
                saved = block - machine.rom_base
                self.assertEqual(machine.file("saved.rom"),
                                 machine.region("primary")[:saved])

    def test_backup_reaches_the_disk_before_anything_is_erased(self):
        # The save file is forced onto the disk before it is closed; when
        # that fails the backup may be lost to a power cut during the
        # update, so the run ends as for a short write.
        if not getattr(self.runner, "HOST_FAULTS", False):
            self.skipTest("the flush failure is injected by the in-process backend")
        machine = self.small_machine(conf=[("host_fault", "FlushFileToDisk 1")])
        machine._write("new.rom", machine.image(seed=3))
        before = self.regions(machine)
        self.assertRun(self.run_program(machine, ["/s:saved.rom", "/i:new.rom"]), 51,
                       banner() + flash_read_progress(machine) +
                       error_line("Unable to write to disk\n"))
        self.assertUntouched(machine, before)
        self.assertEqual([e["cmd"] for e in machine.log()], [0x20] + [0x21] * 129 + [0x24])

    def test_save_to_a_device(self):
        # A device has no disk copy to force out: writing it is all.
        if harness.runner_name() == "efi":
            self.skipTest("no devices under the EFI shell")
        machine = self.small_machine()
        self.assertRun(self.run_program(machine, ["/s:/dev/null"]), 0,
                       banner() + flash_read_progress(machine))

    def test_file_that_cannot_be_created_or_written(self):
        machine = self.small_machine()
        self.assertRun(self.run_program(machine, ["/s:nodir/saved.rom"]), 50,
                       banner() + error_line("Unable to create output file\n"))
        if harness.runner_name() == "efi":
            return
        # A full disk: the first block is read, its first write fails.
        lines = "".join(progress_line(READING_FLASH, a, SMALL_BLOCKS[0][0],
                                      machine.rom_size)
                        for a in kilobytes(SMALL_BLOCKS[:1]))
        self.assertRun(self.run_program(machine, ["/s:/dev/full"]), 51,
                       banner() + progress_start(READING_FLASH) + lines +
                       error_line("Unable to write to disk\n"))
