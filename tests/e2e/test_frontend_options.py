"""The option parser as a user meets it: which arguments are taken, which
are refused and with which line, and what a refused argument leaves in
force. Lines of the parser come before the banner."""

import harness
from harness import (asset_tag_is, asset_tag_set, banner, box_serial_is, box_serial_set,
                     cannot_open, error_line, machine_type_is, machine_type_set, unique_id_is,
                     unique_id_set, usage)

DMI_CONF = [
    ("dmi_machine_type", "TYPE-7"),
    ("dmi_box_serial", "BOX-7"),
    ("dmi_asset_tag", "ASSET-7"),
    ("dmi_unique_id", "UID-7"),
]

FORTY = "M" * 40
FORTY_ONE = "M" * 41

INVALID = error_line("Invalid argument")
NO_FILE_S = error_line('Filename information is not present for "/s" option')
NO_FILE_I = error_line('Filename information is not present for "/i" option')
BAD_SEPARATOR = error_line("Filename information is incorrect")
BAD_MACHINE_TYPE = error_line("Invalid Machine Type/Model.")
BAD_BOX_SERIAL = error_line("Invalid Box Serial number.")
BAD_ASSET_TAG = error_line("Invalid Asset Tag.")
BAD_UNIQUE_ID = error_line("Invalid Unique ID.")
TOO_LONG = error_line("Filename information is too long")

READ_TYPE = machine_type_is("TYPE-7")

WINDOWS = harness.runner().SUFFIX == "win"


class OptionParser(harness.MachineTestCase):

    def run_table(self, cases, conf=DMI_CONF):
        """cases: (args, expected stdout, expected code); each case runs on
        a machine of its own."""
        machines = [self.valid_machine(conf=conf) for _ in cases]
        results = self.run_batch(
            [(m, args, None) for m, (args, _, _) in zip(machines, cases)])
        for machine, (args, stdout, code), result in zip(machines, cases, results):
            with self.subTest(args=args):
                self.assertRun(result, code, stdout)
        return machines, results

    def dmi_commands(self, machine):
        return [e for e in machine.log() if e.get("cmd") == 0x28]

    def test_help_quiet_and_arguments_that_do_nothing(self):
        self.run_table([
            ([], usage(), 1),
            (["/h"], banner() + usage(), 0),
            (["/hx"], banner() + usage(), 0),
            (["/q", "/h"], "", 0),
            (["/h", "/q"], "", 0),
            (["/q"], "", 0),
            (["/qx"], "", 0),
            (["/1"], banner(), 0),
            (["/1abc"], banner(), 0),
            (["/x"], banner(), 0),
            (["/X"], banner(), 0),
            (["/k"], banner(), 0),
            (["/k2"], banner(), 0),
            (["/k:2"], banner(), 0),
            (["/c"], banner(), 0),
            (["/n"], banner(), 0),
            (["/N"], banner(), 0),
        ])

    def test_unknown_arguments(self):
        # The Linux and EFI builds compare keys as typed: upper-case /Q /H /K
        # /C have no entry of their own. The Windows build lower-cases every
        # key, so they are its /q /h /k /c (below).
        upper = () if WINDOWS else ("/Q", "/H", "/K", "/C")
        self.run_table([
            ([args], INVALID + banner(), 0)
            for args in upper + ("/z", "/", "z", "-h", "//", "/3", "/Z:1", "", "h/")
        ])

    def test_windows_keys_in_either_case(self):
        if not WINDOWS:
            self.skipTest("only the Windows build lower-cases the option keys")
        self.run_table([
            (["/Q"], "", 0),
            (["/Q", "/H"], "", 0),
            (["/H"], banner() + usage(), 0),
            (["/Hx"], banner() + usage(), 0),
            (["/K"], banner(), 0),
            (["/C"], banner(), 0),
            (["/M"], banner() + READ_TYPE, 0),
            (["/Z"], INVALID + banner(), 0),
        ])

    def test_unknown_argument_stops_parsing(self):
        self.run_table([
            (["/z", "/q"], INVALID + banner(), 0),
            (["/q", "/z"], "", 0),
            (["/z", "/b:" + FORTY_ONE], INVALID + banner(), 0),
            (["/z", "/h"], INVALID + banner(), 0),
            (["/b:" + FORTY_ONE, "/z"], BAD_BOX_SERIAL + usage(), 1),
        ])

    def test_file_name_rules(self):
        self.run_table([
            (["/s"], NO_FILE_S + banner(), 0),
            (["/s:"], NO_FILE_S + banner(), 0),
            (["/S:"], NO_FILE_S + banner(), 0),
            (["/sx"], NO_FILE_S + banner(), 0),
            (["/sfile"], BAD_SEPARATOR + banner(), 0),
            (["/s=file"], BAD_SEPARATOR + banner(), 0),
            (["/i"], NO_FILE_I + banner(), 0),
            (["/i:"], NO_FILE_I + banner(), 0),
            (["/I:"], NO_FILE_I + banner(), 0),
            (["/ifile"], BAD_SEPARATOR + banner(), 0),
            (["/dfile"], BAD_SEPARATOR + banner(), 0),
            (["/Dfile"], BAD_SEPARATOR + banner(), 0),
            (["/sfile", "/ifile"], BAD_SEPARATOR + BAD_SEPARATOR + banner(), 0),
            # Names and the /e value fit 127 characters; longer ones are
            # refused rather than cut, so nothing is done under a wrong name.
            (["/s:" + "n" * 128], TOO_LONG + banner(), 0),
            (["/i:" + "n" * 128], TOO_LONG + banner(), 0),
            (["/d:" + "n" * 128], TOO_LONG + banner(), 0),
            (["/e:" + "U" * 128], BAD_UNIQUE_ID + banner(), 0),
            (["/e:" + "U" * 128, "/e"], BAD_UNIQUE_ID + banner() + unique_id_is("UID-7"), 0),
        ])

    def test_longest_names_reach_their_messages_whole(self):
        name = "n" * 127
        machine = self.valid_machine()
        self.assertRun(self.run_program(machine, ["/i:" + name]), 48,
                       banner() + cannot_open(name))

    def test_longest_save_name(self):
        name = "n" * 127
        machine = self.valid_machine()
        self.assertRun(self.run_program(machine, ["/s:" + name]), 0,
                       banner() + harness.flash_read_progress(machine))
        self.assertEqual(machine.file(name), machine.region("primary"))

    def test_quiet_silences_only_what_follows_it(self):
        self.run_table([
            (["/sfile", "/q"], BAD_SEPARATOR, 0),
            (["/q", "/sfile"], "", 0),
            (["/s:", "/q"], NO_FILE_S, 0),
            (["/m:" + FORTY_ONE, "/q"], BAD_MACHINE_TYPE, 0),
            (["/z", "/q"], INVALID + banner(), 0),
            (["/q", "/b:" + FORTY_ONE], "", 1),
            (["/b:" + FORTY_ONE, "/q"], BAD_BOX_SERIAL + usage(), 1),
        ])

    def test_cancel_turns_flash_operations_off_before_and_after(self):
        cases = [
            (["/n", "/i:new.rom"], banner(), 0),
            (["/i:new.rom", "/n"], banner(), 0),
            (["/I:new.rom", "/N"], banner(), 0),
            (["/n", "/d:diag.rom"], banner(), 0),
            (["/d:diag.rom", "/n"], banner(), 0),
            (["/d", "/n"], banner(), 0),
            (["/n", "/2"], banner(), 0),
            (["/2", "/n"], banner(), 0),
            (["/n", "/1"], banner(), 0),
            (["/n", "/s:saved.rom"], banner(), 0),
            (["/s:saved.rom", "/n"], banner(), 0),
            (["/S:saved.rom", "/N"], banner(), 0),
            (["/s:saved.rom", "/n", "/s:again.rom"], banner(), 0),
            # After /n the flash options are not even checked.
            (["/n", "/sfile", "/i:", "/dfile"], banner(), 0),
            (["/n", "/m"], banner() + READ_TYPE, 0),
        ]
        machines, _ = self.run_table(cases)
        for machine, (args, _, _) in zip(machines, cases):
            with self.subTest(args=args):
                self.assertFalse(machine.has_file("saved.rom"))
                self.assertFalse(machine.has_file("again.rom"))
                # Nothing but the discovery read, the DMI read and the close.
                self.assertEqual(
                    [e["cmd"] for e in machine.log()],
                    [0x20, 0x21] + [0x28] * ("/m" in args) + [0x24])

    def test_last_accepted_save_name_wins(self):
        cases = [
            (["/s:a"], "a", ""),
            (["/S:a"], "a", ""),
            (["/s:a", "/s:b"], "b", ""),
            (["/s:a", "/s:"], "a", NO_FILE_S),
            (["/s:a", "/sbb"], "a", BAD_SEPARATOR),
            (["/s:a", "/z", "/s:b"], "a", INVALID),
        ]
        machines = [self.valid_machine() for _ in cases]
        results = self.run_batch(
            [(m, args, None) for m, (args, _, _) in zip(machines, cases)])
        for machine, (args, name, errors), result in zip(machines, cases, results):
            with self.subTest(args=args):
                self.assertRun(result, 0, errors + banner() +
                               harness.flash_read_progress(machine))
                self.assertEqual(machine.file(name), machine.region("primary"))
                others = {"a", "b"} - {name}
                self.assertEqual([n for n in others if machine.has_file(n)], [])

    def test_dmi_values_and_their_limits(self):
        cases = [
            (["/m"], banner() + READ_TYPE),
            (["/M"], banner() + READ_TYPE),
            (["/m:"], banner() + READ_TYPE),
            (["/m:" + FORTY],
             banner() + machine_type_set(FORTY)),
            (["/m:" + FORTY_ONE], BAD_MACHINE_TYPE + banner()),
            (["/mX"], BAD_MACHINE_TYPE + banner()),
            (["/m:ONE", "/m"], banner() + machine_type_set("ONE")),
            (["/m:ONE", "/m:TWO"], banner() + machine_type_set("TWO")),
            (["/m:ONE", "/mX"],
             BAD_MACHINE_TYPE + banner() + machine_type_set("ONE")),
            (["/m:" + FORTY_ONE, "/m"], BAD_MACHINE_TYPE + banner() + READ_TYPE),
            (["/b"], banner() + box_serial_is("BOX-7")),
            (["/B:" + FORTY], banner() + box_serial_set(FORTY)),
            (["/a"], banner() + asset_tag_is("ASSET-7")),
            (["/A:" + FORTY], banner() + asset_tag_set(FORTY)),
            (["/a:" + FORTY_ONE], BAD_ASSET_TAG + banner()),
            (["/aX"], BAD_ASSET_TAG + banner()),
            (["/a:" + FORTY_ONE, "/a"], BAD_ASSET_TAG + banner() + asset_tag_is("ASSET-7")),
            # /e takes its value from the fourth character on, unchecked.
            (["/e"], banner() + unique_id_is("UID-7")),
            (["/e:"], banner() + unique_id_is("UID-7")),
            (["/eX"], banner() + unique_id_is("UID-7")),
            (["/e:ABC"], banner() + unique_id_set("ABC")),
            (["/eXABC"], banner() + unique_id_set("ABC")),
            (["/E:" + "U" * 100], banner() + unique_id_set("U" * 100)),
            # An unknown argument drops every DMI request, before or after it.
            (["/m:ABC", "/z"], INVALID + banner()),
            (["/z", "/m:ABC"], INVALID + banner()),
            (["/m", "/b", "/a", "/e", "/z"], INVALID + banner()),
        ]
        machines, _ = self.run_table([(a, out, 0) for a, out in cases])
        for machine, (args, stdout) in zip(machines, cases):
            with self.subTest(args=args):
                expected = stdout.count(" is ") + stdout.count(" has been set to ")
                self.assertEqual(len(self.dmi_commands(machine)), expected)

    def test_refused_box_serial_ends_the_run_with_usage(self):
        machines, _ = self.run_table([
            (["/b:" + FORTY_ONE], BAD_BOX_SERIAL + usage(), 1),
            (["/bX"], BAD_BOX_SERIAL + usage(), 1),
            (["/B:" + FORTY_ONE], BAD_BOX_SERIAL + usage(), 1),
            (["/s:saved.rom", "/b:" + FORTY_ONE], BAD_BOX_SERIAL + usage(), 1),
            (["/sfile", "/b:" + FORTY_ONE], BAD_SEPARATOR + BAD_BOX_SERIAL + usage(), 1),
        ])
        for machine in machines:
            # The run ends before the firmware is touched.
            self.assertEqual(machine.log(), [])
            self.assertFalse(machine.has_file("saved.rom"))


if __name__ == "__main__":
    import unittest
    unittest.main()
