"""/2 (primary BIOS into the secondary region) and /d (a diagnostic image
into the diagnostic region): the region selection each leaves behind, their
refusals that let the run go on, their failure codes 145 and 146, and the
exit routine's undo of the diagnostic switch."""

from harness import (BACKUP_FAILED, BACKUP_OK, DIAG_FAILED, DIAG_OK, ROM_ID_MISMATCH,
                     banner, cannot_open, erase_block_failed, error_line, file_progress,
                     flash_read_progress, passes, read_block_failed, write_block_failed)
from harness.engine import SMALL, EngineTestCase, add_to_word, foreign_id

BACKUP_HALTED = error_line("Secondary BIOS booted, backup of Primary BIOS halted")
DIAG_NO_NAME = error_line("Diagnostic Filename information is incorrect/not present.")


def machine_conf(booted="primary", selected="primary", faults=()):
    return SMALL + [("booted", booted), ("selected", selected)] + [
        ("fault", f) for f in faults]


def region_commands(machine):
    """(command, subfunction) of the selection and diagnostic commands."""
    return [(e["cmd"], e["sub"]) for e in machine.log()
            if e.get("cmd") in (0x25, 0x27)]


class BackupPrimary(EngineTestCase):

    def dual_machine(self, **kwargs):
        machine = self.machine(conf=machine_conf(**kwargs))
        machine.write_region("primary", machine.image(seed=1))
        machine.write_region("secondary", machine.image(seed=2))
        return machine

    def test_backup_copies_primary_and_restores_the_selection(self):
        cases = [("primary", []), ("secondary", []), ("primary", ["/c"])]
        machines = [self.dual_machine(selected=s) for s, _ in cases]
        results = self.run_batch([(m, ["/2"] + opts, None)
                                  for m, (_, opts) in zip(machines, cases)])
        for machine, (selected, opts), result in zip(machines, cases, results):
            with self.subTest(selected=selected, opts=opts):
                self.assertRun(result, 0, banner() + flash_read_progress(machine) +
                               passes(machine) + BACKUP_OK)
                self.assertEqual(machine.region("secondary"), machine.image(seed=1))
                self.assertEqual(machine.region("primary"), machine.image(seed=1))
                self.assertEqual(machine.state()["selected"], selected)
                restore = 0x11 if selected == "secondary" else 0x01
                self.assertEqual(region_commands(machine),
                                 [(0x25, 0x00), (0x25, 0x01), (0x25, 0x11),
                                  (0x25, restore)])
                reads = [e for e in machine.log() if e.get("cmd") == 0x21][1:]
                written = [e for e in machine.log() if e.get("cmd") in (0x22, 0x23)]
                self.assertEqual({e["region"] for e in reads[:128]}, {"primary"})
                self.assertEqual({e["region"] for e in written}, {"secondary"})

    def test_backup_with_k_skips_every_block(self):
        # No file was read, so the non-critical list is empty.
        machine = self.dual_machine()
        self.assertRun(self.run_program(machine, ["/2", "/k"]), 0,
                       banner() + flash_read_progress(machine) +
                       passes(machine, []) + BACKUP_OK)
        self.assertEqual(machine.region("secondary"), machine.image(seed=2))

    def test_refusal_and_failures(self):
        """(booted, faults, extra stdout after the banner, code, selected
        afterwards); the secondary region keeps its content in each."""
        cases = [
            ("secondary", [], BACKUP_HALTED, 0, "primary"),
            ("primary", ["boot 1 status=1"], BACKUP_FAILED, 145, "primary"),
            ("primary", ["select 1 status=1"], BACKUP_FAILED, 145, "primary"),
            ("primary", ["select 2 status=1"], BACKUP_FAILED, 145, "primary"),
            ("primary", ["select 3 status=1"], "READ" + BACKUP_FAILED, 145, "primary"),
            ("primary", ["read 5 checksum"], None, 66, "primary"),
        ]
        machines = [self.dual_machine(booted=b, faults=f) for b, f, _, _, _ in cases]
        befores = [self.regions(m) for m in machines]
        results = self.run_batch([(m, ["/2"], None) for m in machines])
        for machine, before, (booted, faults, tail, code, selected), result in zip(
                machines, befores, cases, results):
            with self.subTest(booted=booted, faults=faults):
                if tail is None:
                    self.assertEqual(result.code, code, result)
                    self.assertTrue(result.stdout.endswith(
                        read_block_failed(0xE0000)))
                else:
                    tail = tail.replace("READ", flash_read_progress(machine))
                    self.assertRun(result, code, banner() + tail)
                self.assertUntouched(machine, before)
                self.assertEqual(machine.state()["selected"], selected)

    def test_write_failure_leaves_the_secondary_region_selected(self):
        machine = self.dual_machine(faults=["write 20 status=1"])
        result = self.run_program(machine, ["/2"])
        self.assertEqual(result.code, 68, result)
        self.assertTrue(result.stdout.endswith(
            write_block_failed(0xE4000)))
        self.assertEqual(machine.state()["selected"], "secondary")
        self.assertEqual(machine.region("primary"), machine.image(seed=1))


class DiagnosticImage(EngineTestCase):

    def diag_machine(self, selected="primary", faults=(), diag_file=True):
        machine = self.machine(conf=machine_conf(selected=selected, faults=faults))
        machine.write_region("primary", machine.image(seed=1))
        machine.write_region("diag", machine.image(seed=6))
        if diag_file:
            # Neither ROM ID nor boot-block sum matter for a diagnostic image.
            image = foreign_id(machine.image(seed=7), machine, b"DIAGNOST")
            machine.write("diag.img", add_to_word(image, 0x1C000, 1))
        return machine

    def test_diagnostic_update_restores_the_selection(self):
        machines = [self.diag_machine(selected=s) for s in ("primary", "secondary")]
        results = self.run_batch([(m, ["/d:diag.img"], None) for m in machines])
        for machine, result in zip(machines, results):
            selected = machine.conf[-1][1]
            with self.subTest(selected=selected):
                self.assertRun(result, 0, banner() + file_progress(machine.rom_size) +
                               passes(machine) + DIAG_OK)
                self.assertEqual(machine.region("diag"), machine.file("diag.img"))
                self.assertEqual(machine.region("primary"), machine.image(seed=1))
                self.assertEqual(machine.state()["diag_in"], "0")
                self.assertEqual(machine.state()["selected"], selected)
                restore = 0x11 if selected == "secondary" else 0x01
                self.assertEqual(region_commands(machine),
                                 [(0x25, 0x00), (0x27, 0x11), (0x27, 0x01),
                                  (0x25, restore)])
                flash = [e for e in machine.log() if e.get("cmd") in (0x21, 0x22, 0x23)]
                self.assertEqual({e["region"] for e in flash[1:]}, {"diag"})

    def test_refusal_and_failures_switch_the_diagnostic_region_out(self):
        """(selected, faults, args, stdout after the banner, code)."""
        cases = [
            ("secondary", [], ["/d"], DIAG_NO_NAME, 0),
            ("secondary", [], ["/d:"], DIAG_NO_NAME, 0),
            ("secondary", [], ["/d:absent.img"],
             cannot_open("absent.img"), 48),
            ("primary", [], ["/d:absent.img"],
             cannot_open("absent.img"), 48),
            # A failed query restores nothing from its answer: the primary
            # region is selected, as after a run that never asked.
            ("primary", ["select 1 status=1"], ["/d:diag.img"], DIAG_FAILED, 146),
            ("secondary", ["diag 1 status=1"], ["/d:diag.img"], DIAG_FAILED, 146),
            ("secondary", ["erase 2 status=1"], ["/d:diag.img"], None, 67),
        ]
        machines = [self.diag_machine(selected=s, faults=f)
                    for s, f, _, _, _ in cases]
        befores = [self.regions(m) for m in machines]
        results = self.run_batch([(m, c[2], None) for m, c in zip(machines, cases)])
        for machine, before, (selected, faults, args, tail, code), result in zip(
                machines, befores, cases, results):
            with self.subTest(args=args, faults=faults):
                if tail is None:
                    self.assertEqual(result.code, code, result)
                    self.assertTrue(result.stdout.endswith(
                        erase_block_failed(0xE4000)))
                    self.assertEqual(machine.region("diag")[:0x4000], b"\xff" * 0x4000)
                    self.assertEqual(machine.region("primary"), before["primary"])
                else:
                    self.assertRun(result, code, banner() + tail)
                    self.assertUntouched(machine, before)
                self.assertEqual(machine.state()["diag_in"], "0")
                self.assertEqual(machine.state()["selected"], selected)

    def test_a_failed_query_is_no_answer(self):
        # Discovery's read leaves the ROM's last kilobyte in the buffer; the
        # failed query's answer would be its first byte, here not 0.
        machine = self.diag_machine(faults=["select 1 status=1"])
        primary = bytearray(machine.region("primary"))
        primary[machine.rom_size - 1024] = 0x5A
        machine.write_region("primary", bytes(primary))
        before = self.regions(machine)
        self.assertRun(self.run_program(machine, ["/d:diag.img"]), 146,
                       banner() + DIAG_FAILED)
        self.assertUntouched(machine, before)
        self.assertEqual(machine.state()["selected"], "primary")
        self.assertEqual(region_commands(machine),
                         [(0x25, 0x00), (0x27, 0x01), (0x25, 0x01)])

    def test_failure_before_the_diagnostic_flow_selects_primary(self):
        # /i fails its ROM ID check before /d has saved a selection: the exit
        # routine switches the diagnostic region out and selects primary.
        machine = self.diag_machine(selected="secondary")
        machine.write("new.rom", foreign_id(machine.image(seed=3), machine, b"OTHER125"))
        before = self.regions(machine)
        self.assertRun(self.run_program(machine, ["/d:diag.img", "/i:new.rom"]), 4,
                       banner() + file_progress(machine.rom_size) + ROM_ID_MISMATCH)
        self.assertUntouched(machine, before)
        self.assertEqual(machine.state()["selected"], "primary")
        self.assertEqual(machine.state()["diag_in"], "0")
        self.assertEqual(region_commands(machine), [(0x27, 0x01), (0x25, 0x01)])
