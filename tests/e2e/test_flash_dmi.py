"""The DMI report: /m /b /a /e read or set their string, always in the order
machine type, box serial, asset tag, unique ID; a failure prints its line
and changes nothing else."""

import harness
from harness import (asset_tag_is, asset_tag_set, banner, box_serial_is, box_serial_set,
                     machine_type_is, machine_type_set, unique_id_is, unique_id_set)

DMI = 0x28
CONF = [
    ("dmi_machine_type", "TYPE-7"),
    ("dmi_box_serial", "BOX-7"),
    ("dmi_asset_tag", "ASSET-7"),
    ("dmi_unique_id", "UID-7"),
]
STATE_KEYS = ["dmi_machine_type", "dmi_box_serial", "dmi_asset_tag", "dmi_unique_id"]


def dmi_subfunctions(machine):
    return [e["sub"] for e in machine.log() if e["cmd"] == DMI]


class DmiReport(harness.MachineTestCase):

    def run_cases(self, cases, conf=CONF, quiet=False):
        """cases: (args, extra conf, stdout after the banner, DMI
        subfunctions sent, state values afterwards or None)."""
        machines = [self.valid_machine(conf=conf + extra) for _, extra, _, _, _ in cases]
        results = self.run_batch(
            [(m, case[0], None) for m, case in zip(machines, cases)])
        for machine, (args, extra, stdout, subs, state), result in zip(
                machines, cases, results):
            with self.subTest(args=args, conf=extra):
                self.assertRun(result, 0, ("" if quiet else banner()) + stdout)
                self.assertEqual(dmi_subfunctions(machine), subs)
                if state is not None:
                    values = machine.state()
                    self.assertEqual([values.get(k, "") for k in STATE_KEYS], state)

    def test_reads_and_sets(self):
        unchanged = ["TYPE-7", "BOX-7", "ASSET-7", "UID-7"]
        self.run_cases([
            (["/m"], [], machine_type_is("TYPE-7"), [0x09], unchanged),
            (["/b"], [], box_serial_is("BOX-7"), [0x19], unchanged),
            (["/a"], [], asset_tag_is("ASSET-7"), [0x29], unchanged),
            (["/e"], [], unique_id_is("UID-7"), [0x39], unchanged),
            (["/e", "/a", "/b", "/m"], [],
             machine_type_is("TYPE-7") + box_serial_is("BOX-7") +
             asset_tag_is("ASSET-7") + unique_id_is("UID-7"),
             [0x09, 0x19, 0x29, 0x39], unchanged),
            (["/m:T2"], [], machine_type_set("T2"), [0x0A],
             ["T2", "BOX-7", "ASSET-7", "UID-7"]),
            (["/b:B2"], [], box_serial_set("B2"), [0x1A],
             ["TYPE-7", "B2", "ASSET-7", "UID-7"]),
            (["/a:A2"], [], asset_tag_set("A2"), [0x2A],
             ["TYPE-7", "BOX-7", "A2", "UID-7"]),
            (["/e:U2"], [], unique_id_set("U2"), [0x3A],
             ["TYPE-7", "BOX-7", "ASSET-7", "U2"]),
            (["/a", "/m:T2"], [],
             machine_type_set("T2") + asset_tag_is("ASSET-7"),
             [0x0A, 0x29], ["T2", "BOX-7", "ASSET-7", "UID-7"]),
            # Values go out as text, never as a format.
            (["/m:100%d %s %n"], [], machine_type_set("100%d %s %n"),
             [0x0A], ["100%d %s %n", "BOX-7", "ASSET-7", "UID-7"]),
            (["/m:with space"], [], machine_type_set("with space"),
             [0x0A], None),
            (["/m"], [("dmi_machine_type", "%s%s%n")],
             machine_type_is("%s%s%n"), [0x09], None),
            (["/m"], [("dmi_machine_type", "")], machine_type_is(""), [0x09], None),
            (["/e:" + "U" * 127], [], unique_id_set("U" * 127),
             [0x3A], ["TYPE-7", "BOX-7", "ASSET-7", "U" * 127]),
        ])

    def test_failures_print_their_line_and_the_report_goes_on(self):
        self.run_cases([
            (["/m", "/b"], [("fault", "dmi 1 status=1")],
             machine_type_is("unknown") + box_serial_is("BOX-7"),
             [0x09, 0x19], None),
            (["/m", "/b", "/a", "/e"], [("fault", "dmi * status=1")],
             machine_type_is("unknown") + box_serial_is("unknown") +
             asset_tag_is("unknown") + unique_id_is("unknown"),
             [0x09, 0x19, 0x29, 0x39], None),
            (["/m:T2", "/b:B2", "/a:A2", "/e:U2"], [("fault", "dmi * status=1")],
             "Setting of the Machine Type/Model has failed\n"
             "Setting of the Box Serial number has failed\n"
             "Setting of the Asset Tag has failed\n"
             "Setting of the Unique ID has failed\n",
             [0x0A, 0x1A, 0x2A, 0x3A], ["TYPE-7", "BOX-7", "ASSET-7", "UID-7"]),
            (["/m:T2", "/b:B2"], [("fault", "dmi 2 status=1")],
             machine_type_set("T2") +
             "Setting of the Box Serial number has failed\n",
             [0x0A, 0x1A], ["T2", "BOX-7", "ASSET-7", "UID-7"]),
            # Only status 1 means failure: a firmware that answers 2 without
            # touching the buffer gives the empty text the utility cleared.
            (["/m", "/a:A2"], [("fault", "dmi * status=2")],
             machine_type_is("") + asset_tag_set("A2"),
             [0x09, 0x2A], ["TYPE-7", "BOX-7", "ASSET-7", "UID-7"]),
            # The line shows the value asked for, not what the firmware kept.
            (["/a:LONGVALUE"], [("fault", "dmi 1 short=4")],
             asset_tag_set("LONGVALUE"), [0x2A],
             ["TYPE-7", "BOX-7", "LONG", "UID-7"]),
        ])

    def test_an_unterminated_answer_is_bounded(self):
        machine = self.valid_machine(conf=CONF + [("fault", "dmi 1 noterm")])
        result = self.run_program(machine, ["/m", "/a"])
        self.assertEqual(result.code, 0, result)
        self.assertEqual(result.stderr, "")
        head = banner() + "Machine Type/Model is "
        self.assertTrue(result.stdout.startswith(head), result)
        text, rest = result.stdout[len(head):].split("\n", 1)
        # At most the 128 bytes of the field, and nothing from beyond it.
        self.assertLessEqual(len(text), 128)
        self.assertEqual(set(text), {"X"})
        self.assertEqual(rest, asset_tag_is("ASSET-7"))

    def test_set_values_are_read_back_by_the_next_run(self):
        machine = self.valid_machine(conf=CONF)
        self.assertRun(self.run_program(
            machine, ["/q", "/m:NEWTYPE", "/a: lead", "/e:back\\slash#1"]), 0, "")
        self.assertRun(self.run_program(machine, ["/m", "/b", "/a", "/e"]), 0,
                       banner() + machine_type_is("NEWTYPE") +
                       box_serial_is("BOX-7") + asset_tag_is(" lead") +
                       unique_id_is("back\\slash#1"))

    def test_quiet_report_prints_nothing(self):
        self.run_cases([
            (["/q", "/m", "/b", "/a", "/e"], [], "", [0x09, 0x19, 0x29, 0x39], None),
            (["/q", "/m", "/a:A2"], [("fault", "dmi * status=1")], "", [0x09, 0x2A],
             None),
        ], quiet=True)


if __name__ == "__main__":
    import unittest
    unittest.main()
