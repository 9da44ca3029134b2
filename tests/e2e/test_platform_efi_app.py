"""The EFI application in the EFI shell: what only this build does. Without
the test driver there is no Device I/O protocol; arguments come from the
shell's command line with quotes, blanks and tabs; tabs reach the console as
blanks; files are named relative to the shell's current directory with
either separator. (The EFI build's assertions: test_platform_efi_asserts.)"""

import os
import unittest

from harness import (CREATE_FAILED, MachineTestCase, banner, flash_read_progress, only_runners,
                     runner)

only_runners("efi")

# EFI_NOT_FOUND on 32-bit firmware, as the shell reports it.
EFI_NOT_FOUND = 0x8000000E


def commands(machine):
    return [entry["cmd"] for entry in machine.log()]


class WithoutDeviceIo(MachineTestCase):
    def test_ends_at_once_with_the_firmware_status(self):
        machine = self.valid_machine()
        cases = [[], ["/h"], ["/q"], ["/s:out.rom"], ["/zz"]]
        results = runner().run_batch([(machine, args, None) for args in cases],
                                     driver=False)
        for args, result in zip(cases, results):
            with self.subTest(args=args):
                self.assertRun(result, EFI_NOT_FOUND, "")
        self.assertFalse(os.path.exists(os.path.join(machine.path, "out.rom")))
        self.assertEqual([], commands(machine))


class ShellEnvironment(MachineTestCase):
    def test_arguments_and_file_names(self):
        spaced = self.valid_machine()
        nested = self.valid_machine()
        os.makedirs(os.path.join(nested.path, "sub"))
        tabbed = self.valid_machine()
        stale = self.valid_machine(files={"old.rom": b"\x5a" * (1 << 20)})
        items = [
            (spaced, ["/s:my saved.rom"], None),
            (nested, ["/s:sub/missing/x.rom"], None),
            (tabbed, ["/m:a\tb"], None),
            (stale, ["/s:old.rom"], None),
            (nested, ["/s:sub/slash.rom"], None),
            (nested, ["/s:sub\\back.rom"], None),
        ]
        results = self.run_batch(items)

        with self.subTest("a quoted argument with a blank is one argument"):
            self.assertRun(results[0], 0, banner() + flash_read_progress(spaced))
            self.assertEqual(spaced.region("primary"), spaced.file("my saved.rom"))

        with self.subTest("a missing directory cannot take the file"):
            self.assertRun(results[1], 50,
                           banner() + CREATE_FAILED)

        with self.subTest("a tab in an argument, and blanks up to column 40 on the console"):
            prefix = "Machine Type/Model has been set to a"
            self.assertEqual(36, len(prefix))
            self.assertRun(results[2], 0, banner() + prefix + "    b\n")
            self.assertEqual("a\tb", tabbed.state().get("dmi_machine_type"))

        with self.subTest("a longer file of that name is replaced"):
            self.assertRun(results[3], 0, banner() + flash_read_progress(stale))
            self.assertEqual(stale.region("primary"), stale.file("old.rom"))

        with self.subTest("slash and backslash both name the subdirectory"):
            for result, name in zip(results[4:], ["slash.rom", "back.rom"]):
                self.assertRun(result, 0, banner() + flash_read_progress(nested))
                self.assertEqual(nested.region("primary"), nested.file("sub/" + name))


if __name__ == "__main__":
    unittest.main()
