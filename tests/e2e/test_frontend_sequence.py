"""The main sequence runs its steps in one fixed order whatever the order of
the options: save, backup, update, diagnostic image, DMI strings, restart."""

import harness
from harness import (asset_tag_is, banner, box_serial_is, flash_read_progress, machine_type_is,
                     unique_id_is, usage)
from harness.machine import make_image

OPEN, READ, CLOSE, DMI, RESET = 0x20, 0x21, 0x24, 0x28, 0xFE

DMI_CONF = [
    ("dmi_machine_type", "TYPE-7"),
    ("dmi_box_serial", "BOX-7"),
    ("dmi_asset_tag", "ASSET-7"),
    ("dmi_unique_id", "UID-7"),
]
DMI_READ = (machine_type_is("TYPE-7") + box_serial_is("BOX-7") +
            asset_tag_is("ASSET-7") + unique_id_is("UID-7"))


class MainSequence(harness.MachineTestCase):

    def test_a_plain_run_discovers_and_closes(self):
        machine = self.valid_machine()
        self.assertRun(self.run_program(machine, ["/q"]), 0, "")
        log = machine.log()
        self.assertEqual([e["cmd"] for e in log], [OPEN, READ, CLOSE])
        # Discovery reads the ROM's last kilobyte, where the ROM ID lies.
        self.assertEqual((log[1]["addr"], log[1]["len"]), (0xFFC00, 0x400))

    def test_help_touches_nothing(self):
        cases = [["/h"], ["/s:saved.rom", "/h"], ["/h", "/s:saved.rom", "/m"],
                 ["/r", "/h"]]
        machines = [self.valid_machine() for _ in cases]
        results = self.run_batch([(m, a, None) for m, a in zip(machines, cases)])
        for machine, args, result in zip(machines, cases, results):
            with self.subTest(args=args):
                self.assertRun(result, 0, banner() + usage())
                self.assertEqual(machine.log(), [])
                self.assertFalse(machine.has_file("saved.rom"))

    def test_save_and_dmi_report_in_fixed_order(self):
        orders = [
            ["/s:saved.rom", "/m", "/b", "/a", "/e"],
            ["/e", "/a", "/b", "/m", "/s:saved.rom"],
            ["/a", "/s:saved.rom", "/e", "/m", "/b"],
        ]
        machines = [self.valid_machine(conf=DMI_CONF) for _ in orders]
        results = self.run_batch([(m, a, None) for m, a in zip(machines, orders)])
        for machine, args, result in zip(machines, orders, results):
            with self.subTest(args=args):
                self.assertRun(result, 0, banner() + flash_read_progress(machine) +
                               DMI_READ)
                self.assertEqual(machine.file("saved.rom"), machine.region("primary"))
                log = machine.log()
                self.assertEqual([e["cmd"] for e in log],
                                 [OPEN] + [READ] * 513 + [DMI] * 4 + [CLOSE])
                self.assertEqual([e["sub"] for e in log if e["cmd"] == DMI],
                                 [0x09, 0x19, 0x29, 0x39])

    def test_restart_comes_last(self):
        cases = [["/r", "/m", "/s:saved.rom"], ["/m", "/r", "/s:saved.rom"],
                 ["/s:saved.rom", "/m", "/R"], ["/rfoo", "/s:saved.rom", "/m"],
                 # /n cancels flash work, not the restart.
                 ["/n", "/r", "/m"]]
        machines = [self.valid_machine(conf=DMI_CONF) for _ in cases]
        results = self.run_batch([(m, a, None) for m, a in zip(machines, cases)])
        for machine, args, result in zip(machines, cases, results):
            with self.subTest(args=args):
                saves = "/n" not in args
                self.assertEqual(result.stdout,
                                 banner() + (flash_read_progress(machine) if saves else "") +
                                 machine_type_is("TYPE-7"))
                # The reset ends the run where it happens: nothing follows.
                # Windows restarts through the system instead, and the run
                # goes on to its shutdown.
                reads = 1 + 512 * saves
                last = [CLOSE] if self.runner.SUFFIX == "win" else [RESET]
                self.assertEqual([e["cmd"] for e in machine.log()],
                                 [OPEN] + [READ] * reads + [DMI] + last)
                self.assertEqual(machine.has_file("saved.rom"), saves)

    def test_save_comes_before_every_flash_flow(self):
        # Whatever the flows after it do, the flash is saved first.
        cases = [["/i:new.rom", "/s:saved.rom"], ["/2", "/s:saved.rom"],
                 ["/d:diag.rom", "/s:saved.rom"], ["/d:diag.rom", "/2", "/i:new.rom",
                                                   "/s:saved.rom"]]
        files = {"new.rom": make_image(), "diag.rom": make_image(seed=5)}
        machines = [self.valid_machine(files=files) for _ in cases]
        results = self.run_batch([(m, a, None) for m, a in zip(machines, cases)])
        for machine, args, result in zip(machines, cases, results):
            with self.subTest(args=args):
                self.assertTrue(result.stdout.startswith(
                    banner() + flash_read_progress(machine)), result)
                self.assertEqual(machine.file("saved.rom"), machine.image())
                commands = [e["cmd"] for e in machine.log()]
                self.assertEqual(commands[:514], [OPEN] + [READ] * 513)


if __name__ == "__main__":
    import unittest
    unittest.main()
