"""The EFI application in the EFI shell: what only this build does. Without
the test driver there is no Device I/O protocol; arguments come from the
shell's command line with quotes, blanks and tabs; tabs reach the console as
blanks; files are named relative to the shell's current directory with
either separator; and a failed assertion ends the run with its own line and
status 1, without the shutdown."""

import os
import re
import unittest

from harness import (MachineTestCase, banner, flash_read_progress, only_runners,
                     runner, usage)

only_runners("efi")

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# EFI_NOT_FOUND on 32-bit firmware, as the shell reports it.
EFI_NOT_FOUND = 0x8000000E


OPEN, CLOSE = 0x20, 0x24


def assertion_line(source, expression, function):
    """The runtime's line for the assertion of expression in function of
    source (a path relative to the tree), with its line number."""
    inside = False
    with open(os.path.join(SOURCE_ROOT, source)) as text:
        for number, line in enumerate(text, 1):
            inside = inside or re.match(r"\w.*\b%s\(" % function, line) is not None
            if inside and "KTQI_ASSERT(%s);" % expression in line:
                return 'assertion "%s" failed: file "%s", line %d\n' % (
                    expression, source, number)
    raise AssertionError("no assertion of %s in %s" % (expression, source))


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
        items = [
            (spaced, ["/s:my saved.rom"], None),
            (nested, ["/s:sub/slash.rom", "/s:sub\\back.rom"], None),
            (nested, ["/s:sub/missing/x.rom"], None),
            (tabbed, ["/m:a\tb"], None),
        ]
        results = self.run_batch(items)

        with self.subTest("a quoted argument with a blank is one argument"):
            self.assertRun(results[0], 0, banner() + flash_read_progress(spaced))
            self.assertEqual(spaced.region("primary"), spaced.file("my saved.rom"))

        with self.subTest("slash and backslash both name the subdirectory"):
            # The last /s wins; both spellings reach the same directory.
            self.assertRun(results[1], 0, banner() + flash_read_progress(nested))
            self.assertEqual(nested.region("primary"), nested.file("sub/back.rom"))
            self.assertFalse(os.path.exists(os.path.join(nested.path, "sub", "slash.rom")))

        with self.subTest("a missing directory cannot take the file"):
            self.assertRun(results[2], 50,
                           banner() + "\nERROR: Unable to create output file\n\n\n")

        with self.subTest("a tab in an argument, and blanks up to column 40 on the console"):
            prefix = "Machine Type/Model has been set to a"
            self.assertEqual(36, len(prefix))
            self.assertRun(results[3], 0, banner() + prefix + "    b\n")
            self.assertEqual("a\tb", tabbed.state().get("dmi_machine_type"))


class Assertions(MachineTestCase):
    def test_failed_assertion_ends_without_shutdown(self):
        segment = self.valid_machine(conf=[("table_segment", "0xE010")])
        # A boot block of half a kilobyte: the layout checks let it through,
        # the first read of it does not.
        blocks = "0xC0000:0x20000,0xE0000:0x1FE00,0xFFE00:0x200"
        ragged = self.valid_machine(conf=[("rom_kb", "256"), ("blocks", blocks)])
        results = self.run_batch([(segment, ["/m"], None), (ragged, ["/s:out.rom"], None)])

        with self.subTest("table segment not on a 4 KB boundary"):
            self.assertRun(results[0], 1, banner() + assertion_line(
                "flash/biosinfo.cpp", "(tableSegment & 0x0FFFu) == 0", "DiscoverFlashInfo"))
            # The channel was opened and is never closed.
            self.assertEqual([OPEN], commands(segment))

        with self.subTest("block length not a multiple of 1 KB"):
            result = results[1]
            self.assertEqual(1, result.code)
            self.assertTrue(result.stdout.startswith(banner()), result.stdout)
            self.assertTrue(result.stdout.endswith(assertion_line(
                "flash/flashifc.cpp", "length % kChunkSize == 0", "ReadFlashBlock")),
                repr(result.stdout[-300:]))
            self.assertNotIn(CLOSE, commands(ragged))


if __name__ == "__main__":
    unittest.main()
