"""The /i update as a user meets it: the file read, the checks that guard
the flash (ROM ID, boot-block sum), the erase, write and verify passes, the
region a secondary-booted machine programs, and failures in each pass with
exactly the blocks before the failure changed."""

import harness
from harness import (BAD_BOOT_BLOCK, ERASING_FLASH, OUT_OF_MEMORY, ROM_ID_MISMATCH,
                     VERIFYING_FLASH, WRITING_FLASH, banner, cannot_open,
                     erase_block_failed, erase_progress, error_line, file_progress,
                     kilobytes, pass_lines, passes, progress_done, progress_start,
                     write_block_failed, write_progress)
from harness.engine import SMALL, SMALL_BLOCKS, EngineTestCase, add_to_word, foreign_id

KB = 1024


def update_output(machine, blocks=None):
    """Everything a successful /i:FILE run prints."""
    return banner() + file_progress(machine.rom_size) + passes(machine, blocks)


def flash_commands(machine):
    """The read, erase and write commands after discovery's ROM ID read."""
    log = [e for e in machine.log() if e.get("cmd") in (0x21, 0x22, 0x23)]
    return log[1:]


class UpdateBios(EngineTestCase):

    def test_update_on_primary_and_secondary_booted_machines(self):
        # The region programmed follows the BIOS the machine booted from; a
        # secondary-booted machine is left with the primary region selected.
        cases = [
            ("primary", "primary", "primary", "primary"),
            ("secondary", "secondary", "secondary", "primary"),
            ("secondary", "primary", "secondary", "primary"),
        ]
        machines = []
        for booted, selected, _, _ in cases:
            machine = self.machine(conf=SMALL + [("booted", booted),
                                                 ("selected", selected)])
            machine.write_region("primary", machine.image(seed=1))
            machine.write_region("secondary", machine.image(seed=2))
            machine.write("new.rom", machine.image(seed=3))
            machines.append(machine)
        results = self.run_batch([(m, ["/i:new.rom"], None) for m in machines])
        for machine, case, result in zip(machines, cases, results):
            booted, selected, programmed, after = case
            with self.subTest(booted=booted, selected=selected):
                self.assertRun(result, 0, update_output(machine))
                other = "secondary" if programmed == "primary" else "primary"
                seeds = {"primary": 1, "secondary": 2}
                self.assertEqual(machine.region(programmed), machine.image(seed=3))
                self.assertEqual(machine.region(other),
                                 machine.image(seed=seeds[other]))
                self.assertEqual(machine.state().get("selected"), after)
                regions = {e["region"] for e in flash_commands(machine)}
                self.assertEqual(regions, {programmed})

    def test_checks_refuse_before_any_erase(self):
        """(ROM file, options, stdout after the file read, code)."""
        def cases(machine):
            good = machine.image(seed=3)
            area = machine.blocks[-1][0] - machine.rom_base
            return [
                (foreign_id(good, machine, b"OTHER125"), [],
                 ROM_ID_MISMATCH, 4),
                # Only the first 5 bytes of the ROM ID count.
                (foreign_id(good, machine, b"KTQI0XYZ"), [], None, 0),
                (foreign_id(good, machine, b"KTQI1125"), [],
                 ROM_ID_MISMATCH, 4),
                (foreign_id(good, machine, b"OTHER125"), ["/x"], None, 0),
                (add_to_word(good, area + 100, 1), [], BAD_BOOT_BLOCK, 5),
                (add_to_word(good, area + 0x3FFC, 0x100), [], BAD_BOOT_BLOCK, 5),
                # +d and -d in two words keep the sum at 0.
                (add_to_word(add_to_word(good, area + 8, 77), area + 4000, -77),
                 [], None, 0),
                # /x drops the ROM ID check only.
                (add_to_word(good, area, 1), ["/x"], BAD_BOOT_BLOCK, 5),
                # Both wrong: the ROM ID check comes first.
                (add_to_word(foreign_id(good, machine, b"OTHER125"), area, 1),
                 [], ROM_ID_MISMATCH, 4),
                # A change outside the boot block passes both checks.
                (add_to_word(good, 0x100, 1), [], None, 0),
            ]

        probe = self.small_machine()
        table = cases(probe)
        machines = []
        for rom, _, _, _ in table:
            machine = self.small_machine()
            machine.write("new.rom", rom)
            machines.append(machine)
        before = [self.regions(m) for m in machines]
        results = self.run_batch(
            [(m, ["/i:new.rom"] + opts, None)
             for m, (_, opts, _, _) in zip(machines, table)])
        for i, (machine, (rom, opts, tail, code), result) in enumerate(
                zip(machines, table, results)):
            with self.subTest(case=i, opts=opts):
                if code == 0:
                    self.assertRun(result, 0, update_output(machine))
                    self.assertEqual(machine.region("primary"), rom)
                else:
                    self.assertRun(result, code, banner() +
                                   file_progress(machine.rom_size) + tail)
                    self.assertUntouched(machine, before[i])

    def test_no_boot_blocks_means_no_boot_block_check(self):
        machine = self.small_machine(conf=[("boot_blocks", 0)])
        rom = add_to_word(machine.image(seed=3), 0x1F000, 12345)
        machine.write("new.rom", rom)
        self.assertRun(self.run_program(machine, ["/i:new.rom"]), 0,
                       update_output(machine))
        self.assertEqual(machine.region("primary"), rom)

    def test_boot_block_area_beyond_the_rom_is_refused(self):
        # The boot-block area runs from the first boot block for the sizes of
        # all of them: boot blocks that are not contiguous can reach past the
        # image, which is refused before the file is read.
        blocks = SMALL_BLOCKS[:6] + [SMALL_BLOCKS[7], SMALL_BLOCKS[6]]
        conf = [("rom_kb", 128),
                ("blocks", ",".join("0x%X:0x%X" % b for b in blocks)),
                ("boot_blocks", 2)]
        machine = self.machine(conf=conf)
        machine.write_region("primary", harness.make_image(128, SMALL_BLOCKS, 2))
        machine.write("new.rom", harness.make_image(128, SMALL_BLOCKS, 2, seed=4))
        before = self.regions(machine)
        self.assertRun(self.run_program(machine, ["/i:new.rom"]), 2, banner() +
                       error_line("Boot block area does not lie inside the ROM"))
        self.assertUntouched(machine, before)

    def test_missing_rom_file(self):
        machine = self.small_machine()
        before = self.regions(machine)
        self.assertRun(self.run_program(machine, ["/i:absent.rom"]), 48,
                       banner() + cannot_open("absent.rom"))
        self.assertUntouched(machine, before)

    def test_boot_status_failure_skips_the_update_silently(self):
        machine = self.small_machine(conf=[("fault", "boot 1 status=1")])
        machine.write("new.rom", machine.image(seed=3))
        before = self.regions(machine)
        self.assertRun(self.run_program(machine, ["/i:new.rom"]), 0, banner())
        self.assertUntouched(machine, before)

    def test_region_switch_failure_skips_the_update_silently(self):
        machine = self.small_machine(conf=[("booted", "secondary"),
                                           ("fault", "select 1 status=1")])
        machine.write("new.rom", machine.image(seed=3))
        before = self.regions(machine)
        self.assertRun(self.run_program(machine, ["/i:new.rom"]), 0, banner())
        self.assertUntouched(machine, before)


class EngineMemory(EngineTestCase):
    """Allocation and release failures of the engine's buffers (the
    in-process backend injects them)."""

    def test_buffers_that_cannot_be_had_or_given_back(self):
        if not self.runner.HOST_FAULTS:
            self.skipTest("host faults need the in-process backend")
        # MemAlloc 1 and MemFree 1 are discovery's scratch buffer; then the
        # RomImage, the transfer buffer, and for /i the boot-block buffer.
        cases = [
            ("MemAlloc 2", "/s:saved.rom", OUT_OF_MEMORY, 34),
            ("MemAlloc 3", "/s:saved.rom", OUT_OF_MEMORY, 34),
            ("MemAlloc 4", "/i:new.rom", "READ" + OUT_OF_MEMORY + BAD_BOOT_BLOCK, 34),
            ("MemFree 2", "/i:new.rom", "READ" + BAD_BOOT_BLOCK, 35),
            ("MemFree 2", "/s:saved.rom", "SAVE", 35),
            ("MemFree 3", "/s:saved.rom", "SAVE", 35),
        ]
        machines = []
        for fault, _, _, _ in cases:
            machine = self.small_machine(conf=[("host_fault", fault)])
            machine.write("new.rom", machine.image(seed=3))
            machines.append(machine)
        before = [self.regions(m) for m in machines]
        results = self.run_batch([(m, [c[1]], None) for m, c in zip(machines, cases)])
        for machine, old, (fault, args, tail, code), result in zip(
                machines, before, cases, results):
            with self.subTest(fault=fault, args=args):
                tail = tail.replace("READ", file_progress(machine.rom_size))
                tail = tail.replace("SAVE", harness.flash_read_progress(machine))
                self.assertRun(result, code, banner() + tail)
                self.assertUntouched(machine, old)


class PassFailures(EngineTestCase):
    """A failing block ends its pass at once; the blocks before it stay as
    the pass left them, and no later pass runs."""

    def test_erase_write_and_verify_failures(self):
        blocks = SMALL_BLOCKS
        address = blocks[3][0]
        # Write commands: 16 per block; the 50th is the third KB of block 3.
        write_kb = 3 * 16 + 2
        cases = [
            ("erase 4 status=1", 67, erase_block_failed(address),
             lambda m: erase_progress(m, blocks[:4])[:-len(progress_done(ERASING_FLASH))]),
            ("erase 4 status=2", 67, erase_block_failed(address),
             lambda m: erase_progress(m, blocks[:4])[:-len(progress_done(ERASING_FLASH))]),
            ("write %d status=1" % (write_kb + 1), 68,
             write_block_failed(address),
             lambda m: erase_progress(m, blocks) + progress_start(WRITING_FLASH) +
             pass_lines(WRITING_FLASH, kilobytes(blocks)[:write_kb + 1], m)),
            ("write %d flip" % (write_kb + 1), 69,
             error_line("Block data does not match file: 0x%08X\n" % address),
             lambda m: erase_progress(m, blocks) + write_progress(m, blocks) +
             progress_start(VERIFYING_FLASH) +
             pass_lines(VERIFYING_FLASH, kilobytes(blocks)[:write_kb + 1], m)),
        ]
        machines = []
        for fault, _, _, _ in cases:
            machine = self.small_machine(conf=[("fault", fault)])
            machine.write("new.rom", machine.image(seed=3))
            machines.append(machine)
        results = self.run_batch([(m, ["/i:new.rom"], None) for m in machines])
        for machine, (fault, code, message, shown), result in zip(
                machines, cases, results):
            with self.subTest(fault=fault):
                self.assertRun(result, code, banner() +
                               file_progress(machine.rom_size) + shown(machine) +
                               message)
                old = machine.image(seed=1)
                new = machine.image(seed=3)
                flash = machine.region("primary")
                start = address - machine.rom_base
                if code == 67:
                    # Blocks 0 to 2 erased, nothing written.
                    self.assertEqual(flash[:start], b"\xff" * start)
                    self.assertEqual(flash[start:], old[start:])
                elif code == 68:
                    # Every block erased; blocks 0 to 2 and the first two KB
                    # of block 3 written.
                    written = start + 2 * KB
                    self.assertEqual(flash[:written], new[:written])
                    self.assertEqual(flash[written:],
                                     b"\xff" * (machine.rom_size - written))
                else:
                    # Everything written; one bit of block 3 is wrong.
                    self.assertNotEqual(flash, new)
                    diff = [i for i in range(len(new)) if flash[i] != new[i]]
                    self.assertEqual(len(diff), 1)
                    self.assertTrue(start + 2 * KB <= diff[0] < start + 3 * KB)

    def test_verify_failure_on_a_read_error(self):
        # A read that the firmware fails during the verify is a mismatch too.
        blocks = SMALL_BLOCKS
        # Read commands: discovery's ROM ID read, then 16 per block.
        machine = self.small_machine(conf=[("fault", "read %d status=1" % (1 + 16 * 5 + 1))])
        machine.write("new.rom", machine.image(seed=3))
        result = self.run_program(machine, ["/i:new.rom"])
        self.assertRun(result, 69, banner() + file_progress(machine.rom_size) +
                       erase_progress(machine, blocks) +
                       write_progress(machine, blocks) +
                       progress_start(VERIFYING_FLASH) +
                       pass_lines(VERIFYING_FLASH, kilobytes(blocks)[:16 * 5], machine) +
                       error_line("Block data does not match file: 0x%08X\n" % blocks[5][0]))
        self.assertEqual(machine.region("primary"), machine.image(seed=3))


class CommandCounts(EngineTestCase):
    """The flash commands are exactly what the protocol requires: one read
    per KB for /s; per included block one erase, one write per KB and one
    read per KB for /i."""

    def test_counts_for_save_and_update(self):
        geometries = [
            [("rom_kb", 128)],
            SMALL,
            [("rom_kb", 64), ("blocks", ",".join(
                "0x%X:0x1000" % (0xF0000 + i * 0x1000) for i in range(16)))],
            [("rom_kb", 64), ("blocks", "0xF0000:0x8000,0xF8000:0x4000,"
                                        "0xFC000:0x2000,0xFE000:0x2000"),
             ("boot_blocks", 2)],
        ]
        items = []
        for conf in geometries:
            machine = self.machine(conf=conf)
            machine.write_region("primary", machine.image(seed=1))
            machine.write("new.rom", machine.image(seed=3))
            items.append((machine, ["/s:old.rom"], None))
            twin = self.machine(conf=conf)
            twin.write_region("primary", twin.image(seed=1))
            twin.write("new.rom", twin.image(seed=3))
            items.append((twin, ["/i:new.rom"], None))
        results = self.run_batch(items)
        for (machine, args, _), result in zip(items, results):
            with self.subTest(conf=machine.conf, args=args):
                self.assertEqual(result.code, 0, result)
                counted = [(e["cmd"], e["addr"], e["len"])
                           for e in flash_commands(machine)]
                kbs = [(0x21, a, KB) for a in kilobytes(machine.blocks)]
                if args[0].startswith("/s"):
                    self.assertEqual(counted, kbs)
                else:
                    erases = [(0x22, a, s) for a, s in machine.blocks]
                    writes = [(0x23, a, KB) for a in kilobytes(machine.blocks)]
                    self.assertEqual(counted, erases + writes + kbs)
