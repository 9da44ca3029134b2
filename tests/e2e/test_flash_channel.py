"""The flash command channel as the firmware sees it: which status values
count, that the utility tests the status the firmware left (it clears
nothing before a command), the checksum of every read, and where the
header, the parameter block and the tables may lie."""

import struct

import harness
from harness import (CLOSE_INTERFACE, NO_FLASH_INFO, NO_SIGNATURE, banner, flash_read_progress,
                     machine_type_is)

OPEN, READ, CLOSE, DMI = 0x20, 0x21, 0x24, 0x28


def poke(address, data):
    return ("poke", "0x%X %s" % (address, data.hex().upper()))


def header(request_offset, layout_pointer_offset=0x100, table_segment=0xE000,
           smi_port=0xB2):
    return (b"$ASF" + bytes([request_offset]) + b"\0\0\0" +
            struct.pack("<HHH", layout_pointer_offset, table_segment, smi_port))


class CommandChannel(harness.MachineTestCase):

    def check(self, cases):
        """cases: (name, conf, args, code, stdout after the banner or None
        for the save display, commands or None)."""
        machines = [self.valid_machine(conf=conf) for _, conf, _, _, _, _ in cases]
        results = self.run_batch([(m, c[2], None) for m, c in zip(machines, cases)])
        for machine, (name, _, args, code, stdout, commands), result in zip(
                machines, cases, results):
            with self.subTest(case=name):
                if stdout is None:
                    stdout = flash_read_progress(machine)
                self.assertRun(result, code, banner() + stdout)
                if "/s:saved.rom" in args and code == 0:
                    self.assertEqual(machine.file("saved.rom"), machine.region("primary"))
                if commands is not None:
                    self.assertEqual([e["cmd"] for e in machine.log()], commands)

    def test_status_rules(self):
        self.check([
            # Only status 1 refuses the open.
            ("open answers 2", [("fault", "open 1 status=2")], ["/s:saved.rom"], 0,
             None, None),
            ("open leaves status", [("fault", "open 1 nostatus")], ["/s:saved.rom"], 0,
             None, None),
            ("open refused", [("fault", "open 1 status=1")], ["/s:saved.rom"], 64,
             NO_FLASH_INFO, [OPEN]),
            # A read counts only with status 0, and the utility does not clear
            # the status before it: the open's 2 stays and fails the read.
            ("read leaves the open's status",
             [("fault", "open 1 status=2"), ("fault", "read 1 nostatus")], ["/1"], 66,
             NO_FLASH_INFO, [OPEN, READ, CLOSE]),
            ("reads leave status 0", [("fault", "read * nostatus")], ["/s:saved.rom"], 0,
             None, None),
            ("close answers 2", [("fault", "close 1 status=2")], ["/1"], 65,
             CLOSE_INTERFACE, [OPEN, READ, CLOSE]),
            ("close leaves status 0", [("fault", "close 1 nostatus")], ["/1"], 0, "",
             None),
            # The failed DMI read leaves status 1, which the close then finds.
            ("close leaves a failed status",
             [("fault", "dmi 1 status=1"), ("fault", "close 1 nostatus")], ["/m"], 65,
             machine_type_is("unknown") + CLOSE_INTERFACE,
             [OPEN, READ, DMI, CLOSE]),
        ])

    def test_every_read_is_checked_against_its_checksum(self):
        self.check([
            ("discovery read", [("fault", "read 1 checksum")], ["/1"], 66,
             NO_FLASH_INFO, [OPEN, READ, CLOSE]),
            ("every read", [("fault", "read * checksum")], ["/s:saved.rom"], 66,
             NO_FLASH_INFO, [OPEN, READ, CLOSE]),
        ])

    def test_commands_go_to_the_port_of_the_header(self):
        self.check([
            ("port 0x80", [("smi_port", "0x80")], ["/s:saved.rom"], 0, None, None),
            ("port 0x1234", [("smi_port", "0x1234")], ["/s:saved.rom"], 0, None, None),
            ("port 0xFFFF", [("smi_port", "0xFFFF")], ["/s:saved.rom"], 0, None, None),
        ])

    def test_placements_inside_the_windows_work(self):
        self.check([
            ("header at offset 0", [("header_offset", "0")], ["/s:saved.rom"], 0,
             None, None),
            ("request 255 bytes behind", [("request_offset", "255")], ["/s:saved.rom"],
             0, None, None),
            # The header and the 17-byte parameter block end on the window's
            # last byte, 0xFFFE.
            ("request at the window end",
             [("header_offset", "0xFFE0"), ("request_offset", "14")],
             ["/s:saved.rom"], 0, None, None),
            ("tables in the F000 segment", [("table_segment", "0xF000"),
                                            ("header_offset", "0x8000")],
             ["/s:saved.rom"], 0, None, None),
            ("tables in segment 0xD000", [("table_segment", "0xD000")],
             ["/s:saved.rom"], 0, None, None),
            ("layout pointer at the window end", [("layout_pointer_offset", "0xFFFB")],
             ["/s:saved.rom"], 0, None, None),
            ("layout table at the window end", [("layout_offset", "0xFFF1")],
             ["/s:saved.rom"], 0, None, None),
            ("block table at the window end", [("block_table_offset", "0xFFBB")],
             ["/s:saved.rom"], 0, None, None),
            # The parameter block runs from 0xF4064 to 0xF4074: tables may
            # lie right before and right behind it.
            ("tables around the parameter block",
             [("table_segment", "0xF000"), ("request_offset", "100"),
              ("layout_pointer_offset", "0x4083"), ("layout_offset", "0x4075"),
              ("block_table_offset", "0x4020")],
             ["/s:saved.rom"], 0, None, None),
        ])

    def test_the_lowest_header_wins(self):
        # A second header 32 bytes lower names the same parameter block; the
        # one at 0x4000 then gets a table segment that holds no tables.
        conf = [poke(0xF3FE0, header(0x30)), poke(0xF400A, struct.pack("<H", 0x1000))]
        self.check([("lower copy", conf, ["/s:saved.rom"], 0, None, None)])

    def test_signature_above_the_last_offset_is_not_found(self):
        conf = [("no_header", "1"), poke(0xFFFFB, b"$ASF")]
        self.check([("at 65531", conf, ["/1"], 2,
                     NO_SIGNATURE + NO_FLASH_INFO, [])])


if __name__ == "__main__":
    import unittest
    unittest.main()
