"""Every exit code the spine can reach, with its exact lines, what the
firmware saw, and what /q leaves of it; then the shutdown order and the rule
that the first code wins."""

import harness
from harness import (CLOSE_INTERFACE, CREATE_FAILED, INIT_MEMORY, LOAD_DRIVER,
                     NO_FLASH_INFO, NO_SIGNATURE, OPEN_MEMORY, OUT_OF_MEMORY,
                     READING_FLASH, UNLOAD_DRIVER, WRITE_FAILED, banner, error_line,
                     kilobytes, progress_line, progress_start, read_block_failed)

OPEN, READ, CLOSE, SELECT, DIAG = 0x20, 0x21, 0x24, 0x25, 0x27

CLOSE_MEMORY = error_line("Unable to close memory manager\n")
CLOSE_MAPPING = error_line("Unable to close BIOS mapping\n")
MAP_SEGMENT = " error mapping physical memory!\n"


def host(operation, nth=1):
    return ("host_fault", "%s %d" % (operation, nth))


def fault(kind, nth, effect):
    return ("fault", "%s %s %s" % (kind, nth, effect))


class Case:
    def __init__(self, name, conf, args, code, loud, quiet="", commands=None):
        """loud: what follows the banner; quiet: what /q leaves of it (the
        lines printed straight to standard output); commands: the command
        bytes the firmware saw, in order."""
        self.name, self.conf, self.args, self.code = name, conf, args, code
        self.loud, self.quiet, self.commands = loud, quiet, commands


class ExitCodeTable(harness.MachineTestCase):

    def check(self, cases):
        runs = []
        host_faults = self.runner.HOST_FAULTS
        for case in cases:
            if not host_faults and any(key == "host_fault" for key, _ in case.conf):
                continue
            for quiet in (False, True):
                machine = self.valid_machine(conf=case.conf)
                args = (["/q"] if quiet else []) + case.args
                runs.append((case, quiet, machine, args))
        results = self.run_batch([(m, a, None) for _, _, m, a in runs])
        for (case, quiet, machine, args), result in zip(runs, results):
            with self.subTest(case=case.name, quiet=quiet):
                stdout = case.quiet if quiet else banner() + case.loud
                self.assertRun(result, case.code, stdout)
                if case.commands is not None:
                    self.assertEqual([e["cmd"] for e in machine.log()],
                                     case.commands)

    def test_codes_of_set_up_and_discovery(self):
        self.check([
            Case("ok", [], ["/1"], 0, "", commands=[OPEN, READ, CLOSE]),
            Case("16", [host("LoadDriver")], ["/1"], 16, LOAD_DRIVER, commands=[]),
            Case("32", [host("InitMemoryManager")], ["/1"], 32,
                 OPEN_MEMORY + INIT_MEMORY, OPEN_MEMORY, commands=[]),
            Case("38", [host("MapPhysMem")], ["/1"], 38,
                 MAP_SEGMENT + NO_FLASH_INFO, MAP_SEGMENT, commands=[]),
            Case("2", [("no_header", "1")], ["/1"], 2,
                 NO_SIGNATURE + NO_FLASH_INFO, commands=[]),
            Case("64", [fault("open", 1, "status=1")], ["/1"], 64, NO_FLASH_INFO,
                 commands=[OPEN]),
            Case("36", [host("AllocPhysMem")], ["/1"], 36, NO_FLASH_INFO,
                 commands=[OPEN, CLOSE]),
            Case("40", [host("MapPhysMem", 2)], ["/1"], 40,
                 " error mapping physical memory, E000!\n" + NO_FLASH_INFO,
                 " error mapping physical memory, E000!\n", commands=[OPEN, CLOSE]),
            # The segment is printed, not its physical address.
            Case("40 F000", [("table_segment", "0xF000"), host("MapPhysMem", 2)],
                 ["/1"], 40, " error mapping physical memory, F000!\n" + NO_FLASH_INFO,
                 " error mapping physical memory, F000!\n"),
            Case("40 D800", [("table_segment", "0xD800"), host("MapPhysMem", 2)],
                 ["/1"], 40, " error mapping physical memory, D800!\n" + NO_FLASH_INFO,
                 " error mapping physical memory, D800!\n"),
            Case("34 scratch", [host("MemAlloc", 1)], ["/1"], 34, NO_FLASH_INFO,
                 commands=[OPEN, CLOSE]),
            Case("66 discovery", [fault("read", 1, "status=1")], ["/1"], 66,
                 NO_FLASH_INFO, commands=[OPEN, READ, CLOSE]),
            Case("66 discovery checksum", [fault("read", 1, "checksum")], ["/1"], 66,
                 NO_FLASH_INFO, commands=[OPEN, READ, CLOSE]),
            Case("66 discovery status 2", [fault("read", 1, "status=2")], ["/1"], 66,
                 NO_FLASH_INFO, commands=[OPEN, READ, CLOSE]),
            Case("35 scratch", [host("MemFree", 1)], ["/1"], 35, NO_FLASH_INFO,
                 commands=[OPEN, READ, CLOSE]),
            Case("34 image", [host("MemAlloc", 2)], ["/1"], 34, OUT_OF_MEMORY,
                 commands=[OPEN, READ, CLOSE]),
            Case("34 transfer buffer", [host("MemAlloc", 3)], ["/1"], 34,
                 OUT_OF_MEMORY, commands=[OPEN, READ, CLOSE]),
        ])

    def test_table_segment_off_a_page_boundary(self):
        # /dev/mem maps whole pages only, so the table window cannot be
        # mapped; the EFI build asserts the alignment instead.
        if self.runner.SUFFIX == "efi":
            self.skipTest("the EFI build asserts the table segment alignment")
        if self.runner.SUFFIX == "win":
            self.skipTest("the Windows driver maps a window at any address")
        self.check([
            Case("40 E001", [("table_segment", "0xE001")], ["/1"], 40,
                 " error mapping physical memory, E001!\n" + NO_FLASH_INFO,
                 " error mapping physical memory, E001!\n", commands=[OPEN, CLOSE]),
            Case("40 E080", [("table_segment", "0xE080")], ["/1"], 40,
                 " error mapping physical memory, E080!\n" + NO_FLASH_INFO,
                 " error mapping physical memory, E080!\n", commands=[OPEN, CLOSE]),
        ])

    def test_codes_of_shutdown(self):
        self.check([
            Case("35 transfer buffer", [host("MemFree", 2)], ["/1"], 35, "",
                 commands=[OPEN, READ, CLOSE]),
            Case("35 image", [host("MemFree", 3)], ["/1"], 35, "",
                 commands=[OPEN, READ, CLOSE]),
            Case("65", [fault("close", 1, "status=1")], ["/1"], 65, CLOSE_INTERFACE,
                 commands=[OPEN, READ, CLOSE]),
            Case("65 status 2", [fault("close", 1, "status=2")], ["/1"], 65,
                 CLOSE_INTERFACE),
            Case("37", [host("FreePhysMem")], ["/1"], 37, CLOSE_INTERFACE,
                 commands=[OPEN, READ, CLOSE]),
            Case("39", [host("UnmapPhysMem", 1)], ["/1"], 39, CLOSE_MAPPING),
            Case("41", [host("UnmapPhysMem", 2)], ["/1"], 41, CLOSE_MAPPING),
            Case("33", [host("CloseMemoryManager")], ["/1"], 33, CLOSE_MEMORY),
            Case("17", [host("UnloadDriver")], ["/1"], 17, UNLOAD_DRIVER),
        ])

    def test_codes_of_the_save_file(self):
        cases = [
            Case("50", [], ["/s:no-such-dir/saved.rom"], 50,
                 CREATE_FAILED,
                 commands=[OPEN, READ, CLOSE]),
            Case("50, a directory", [], ["/s:."], 50,
                 CREATE_FAILED,
                 commands=[OPEN, READ, CLOSE]),
        ]
        self.check(cases)

    def test_first_code_wins_and_every_failure_is_reported(self):
        self.check([
            Case("33 then 17", [host("CloseMemoryManager"), host("UnloadDriver")],
                 ["/1"], 33, CLOSE_MEMORY + UNLOAD_DRIVER),
            Case("65 then 17", [fault("close", 1, "status=1"), host("UnloadDriver")],
                 ["/1"], 65, CLOSE_INTERFACE + UNLOAD_DRIVER),
            Case("65 then 39", [fault("close", 1, "status=1"), host("UnmapPhysMem", 1)],
                 ["/1"], 65, CLOSE_INTERFACE + CLOSE_MAPPING),
            Case("37 then 41 then 33 then 17",
                 [host("FreePhysMem"), host("UnmapPhysMem", 2),
                  host("CloseMemoryManager"), host("UnloadDriver")],
                 ["/1"], 37, CLOSE_INTERFACE + CLOSE_MAPPING + CLOSE_MEMORY + UNLOAD_DRIVER),
            Case("35 then 65", [host("MemFree", 2), fault("close", 1, "status=1")],
                 ["/1"], 35, CLOSE_INTERFACE),
            Case("2 then 39", [("no_header", "1"), host("UnmapPhysMem", 1)],
                 ["/1"], 2, NO_SIGNATURE + NO_FLASH_INFO + CLOSE_MAPPING),
            Case("64 then 33", [fault("open", 1, "status=1"), host("CloseMemoryManager")],
                 ["/1"], 64, NO_FLASH_INFO + CLOSE_MEMORY, commands=[OPEN]),
            Case("66 then 65", [fault("read", 1, "status=1"), fault("close", 1, "status=1")],
                 ["/1"], 66, NO_FLASH_INFO + CLOSE_INTERFACE,
                 commands=[OPEN, READ, CLOSE]),
            # The header names a command port where no firmware listens:
            # every command is lost, the read fails on its checksum, and the
            # close fails on the status the /d switch-back left. A refused
            # close keeps the buffer; that is no leak.
            Case("66 then 65, no firmware at the port", [("poke", "0xF400C B300")],
                 ["/d:x"], 66, NO_FLASH_INFO + CLOSE_INTERFACE, commands=[]),
            # The open the firmware took before the buffer was refused is
            # closed at shutdown, and a refused close is reported there.
            Case("36 then 65", [host("AllocPhysMem"), fault("close", 1, "status=1")],
                 ["/1"], 36, NO_FLASH_INFO + CLOSE_INTERFACE, commands=[OPEN, CLOSE]),
            Case("34 then 17", [host("MemAlloc", 2), host("UnloadDriver")],
                 ["/1"], 34, OUT_OF_MEMORY + UNLOAD_DRIVER),
            # A buffer that cannot be given back ends the run with 35 through
            # the exit routine, even during the shutdown of a failed run.
            Case("34 then 35", [host("MemAlloc", 3), host("MemFree", 2)],
                 ["/1"], 35, OUT_OF_MEMORY),
        ])

    def test_shutdown_releases_only_what_was_set_up(self):
        # A release of something never set up is not attempted, so its
        # injected failure never shows.
        self.check([
            Case("38, nothing to unmap", [host("MapPhysMem"), host("UnmapPhysMem", 1)],
                 ["/1"], 38, MAP_SEGMENT + NO_FLASH_INFO, MAP_SEGMENT, commands=[]),
            Case("64, no close command", [fault("open", 1, "status=1"), host("FreePhysMem")],
                 ["/1"], 64, NO_FLASH_INFO, commands=[OPEN]),
            Case("36, no buffer to free", [host("AllocPhysMem"), host("FreePhysMem")],
                 ["/1"], 36, NO_FLASH_INFO, commands=[OPEN, CLOSE]),
            Case("2, the segment window only",
                 [("no_header", "1"), host("UnmapPhysMem", 2)],
                 ["/1"], 2, NO_SIGNATURE + NO_FLASH_INFO, commands=[]),
            Case("34, no image to free", [host("MemAlloc", 2), host("MemFree", 2)],
                 ["/1"], 34, OUT_OF_MEMORY),
        ])

    def test_a_diagnostic_run_that_fails_before_discovery_sends_nothing(self):
        self.check([
            Case("16 with /d", [host("LoadDriver")], ["/d:diag.rom"], 16,
                 LOAD_DRIVER, commands=[]),
            Case("2 with /d", [("no_header", "1")], ["/d:diag.rom"], 2,
                 NO_SIGNATURE + NO_FLASH_INFO, commands=[]),
            Case("38 with /d", [host("MapPhysMem")], ["/d:diag.rom"], 38,
                 MAP_SEGMENT + NO_FLASH_INFO, MAP_SEGMENT, commands=[]),
        ])

    def test_a_failed_diagnostic_run_switches_the_region_back(self):
        # Once the flash interface is known, a failure with /d given switches
        # the diagnostic region out and selects the primary region (nothing
        # saved yet) before the channel closes.
        conf = [fault("read", 2, "status=1"), ("selected", "secondary"), ("diag_in", "1")]
        machine = self.valid_machine(conf=conf)
        result = self.run_program(machine, ["/d:diag.rom", "/s:saved.rom"])
        self.assertEqual(result.code, 66)
        self.assertTrue(result.stdout.endswith(
            read_block_failed(0x80000)), result)
        log = machine.log()
        self.assertEqual([e["cmd"] for e in log[-3:]], [DIAG, SELECT, CLOSE])
        self.assertEqual([e["sub"] for e in log[-3:-1]], [1, 1])
        self.assertEqual(machine.state().get("selected"), "primary")
        self.assertEqual(machine.state().get("diag_in"), "0")

    def test_a_diagnostic_run_switches_back_once_the_header_is_found(self):
        # The switch-back needs only the FlashRequest block, so it goes out
        # even when the channel could not be opened or discovery stopped later.
        cases = [
            ([fault("open", 1, "status=1")], 64, [OPEN, DIAG, SELECT]),
            # The firmware took the open: its close comes last, as on every
            # other way out.
            ([host("AllocPhysMem")], 36, [OPEN, DIAG, SELECT, CLOSE]),
            ([host("MapPhysMem", 2)], 40, [OPEN, DIAG, SELECT, CLOSE]),
            ([fault("read", 1, "status=1")], 66, [OPEN, READ, DIAG, SELECT, CLOSE]),
        ]
        if not self.runner.HOST_FAULTS:
            cases = [c for c in cases if all(k != "host_fault" for k, _ in c[0])]
        machines = [self.valid_machine(conf=conf) for conf, _, _ in cases]
        results = self.run_batch([(m, ["/d:diag.rom"], None) for m in machines])
        for machine, (conf, code, commands), result in zip(machines, cases, results):
            with self.subTest(conf=conf):
                self.assertEqual(result.code, code, result)
                log = machine.log()
                self.assertEqual([e["cmd"] for e in log], commands)
                self.assertEqual([e["sub"] for e in log if e["cmd"] in (DIAG, SELECT)],
                                 [1, 1])

    def test_write_to_the_save_file_falls_short(self):
        if not self.runner.DEVICE_FILES:
            self.skipTest("no full device for this runner's program")
        # The first block is read whole before its first piece is written.
        machine = self.valid_machine()
        first = machine.blocks[:1]
        self.assertRun(self.run_program(machine, ["/s:/dev/full"]), 51,
                       banner() + progress_start(READING_FLASH) +
                       "".join(progress_line(READING_FLASH, p, 0x80000, 0x80000)
                               for p in kilobytes(first)) +
                       WRITE_FAILED)


if __name__ == "__main__":
    import unittest
    unittest.main()
