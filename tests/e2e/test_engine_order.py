"""The run as a whole: the operations in their fixed order whatever the
command line's order, and a table of bad inputs after which the flash is
byte for byte what it was, because no check of a flow is passed over before
its first erase."""

from harness import (BACKUP_FAILED, BACKUP_OK, BAD_BOOT_BLOCK, DIAG_FAILED, DIAG_OK,
                     READ_FAILED, ROM_ID_MISMATCH, banner, cannot_open, file_progress,
                     flash_read_progress, machine_type_is, passes, prompt)
from harness.engine import (SMALL, EngineTestCase, add_to_word, foreign_id, keys_suffice,
                            prompted_key_wait_notes)


class FixedOrder(EngineTestCase):

    def order_machine(self):
        machine = self.machine(conf=SMALL + [("dmi_machine_type", "TYPE-9")])
        machine.write_region("primary", machine.image(seed=1))
        machine.write_region("secondary", machine.image(seed=2))
        machine.write("new.rom", machine.image(seed=3))
        machine.write("diag.img", machine.image(seed=4))
        return machine

    def test_save_backup_update_diagnostic_then_dmi(self):
        expected_args = ["/s:old.rom", "/2", "/i:new.rom", "/d:diag.img", "/m"]
        orders = [expected_args, list(reversed(expected_args)),
                  ["/m", "/i:new.rom", "/s:old.rom", "/d:diag.img", "/2"]]
        machines = [self.order_machine() for _ in orders]
        results = self.run_batch([(m, args, None) for m, args in zip(machines, orders)])
        for machine, args, result in zip(machines, orders, results):
            with self.subTest(args=args):
                size = machine.rom_size
                self.assertRun(result, 0, banner() +
                               flash_read_progress(machine) +                 # /s
                               flash_read_progress(machine) + passes(machine) +
                               BACKUP_OK +                                    # /2
                               file_progress(size) + passes(machine) +         # /i
                               file_progress(size) + passes(machine) +
                               DIAG_OK +
                               machine_type_is("TYPE-9"))
                # Saved before the backup, backed up before the update.
                self.assertEqual(machine.file("old.rom"), machine.image(seed=1))
                self.assertEqual(machine.region("secondary"), machine.image(seed=1))
                self.assertEqual(machine.region("primary"), machine.image(seed=3))
                self.assertEqual(machine.region("diag"), machine.image(seed=4))
                kinds = []
                for entry in machine.log():
                    kind = (entry["cmd"], entry.get("region"))
                    if not kinds or kinds[-1] != kind:
                        kinds.append(kind)
                self.assertEqual(kinds, [
                    (0x20, "primary"),
                    (0x21, "primary"),                      # discovery, /s
                    (0x26, "primary"), (0x25, "primary"),   # /2
                    (0x21, "primary"), (0x25, "primary"),
                    (0x22, "secondary"), (0x23, "secondary"), (0x21, "secondary"),
                    (0x25, "secondary"),
                    (0x26, "primary"),                      # /i
                    (0x22, "primary"), (0x23, "primary"), (0x21, "primary"),
                    (0x25, "primary"), (0x27, "primary"),   # /d
                    (0x22, "diag"), (0x23, "diag"), (0x21, "diag"),
                    (0x27, "diag"), (0x25, "primary"),
                    (0x28, "primary"),                      # /m
                    (0x24, "primary"),
                ])


class FlashUntouched(EngineTestCase):
    """Bad input of every kind: the run ends with its code and the three
    regions are exactly what they were; no erase or write was sent."""

    def test_bad_inputs_leave_the_flash_as_it_was(self):
        def table(m):
            good = m.image(seed=3)
            size = m.rom_size
            half = size // 2
            return [
                # (name, files, args, faults, keys, stdout after banner, code)
                ("truncated file", {"new.rom": good[:size - 4096]},
                 ["/i:new.rom"], [], None,
                 file_progress(size, size - 4096) + READ_FAILED, 49),
                ("truncated inside a word", {"new.rom": good[:size - 2]},
                 ["/i:new.rom"], [], None,
                 file_progress(size, size - 4096) + READ_FAILED, 49),
                ("empty file", {"new.rom": b""}, ["/i:new.rom"], [], None,
                 file_progress(size, 0) + READ_FAILED, 49),
                ("oversized pieces", {"new.001": good[:half],
                                      "new.002": good[half:] + b"\0" * 4},
                 ["/i:new.001"], [], b"k",
                 file_progress(size, half) + prompt(2) +
                 READ_FAILED, 49),
                ("missing piece", {"new.001": good[:half]},
                 ["/i:new.001"], [], b"k",
                 file_progress(size, half) + prompt(2) * 2 +
                 READ_FAILED, 49),
                ("last piece missing", {"new.001": good[:half // 2],
                                        "new.002": good[half // 2:half]},
                 ["/i:new.001"], [], b"k",
                 file_progress(size, half // 2) + prompt(2) +
                 file_progress(size, half)[len(file_progress(size, half // 2)):] +
                 prompt(3) + READ_FAILED, 49),
                ("continuation past .009", {"new.009": good[:half]},
                 ["/i:new.009"], [], b"k", file_progress(size, half) + READ_FAILED, 49),
                ("wrong ROM ID", {"new.rom": foreign_id(good, m, b"OTHER125")},
                 ["/i:new.rom"], [], None, file_progress(size) + ROM_ID_MISMATCH, 4),
                ("broken boot block", {"new.rom": add_to_word(good, size - 4, 1)},
                 ["/i:new.rom"], [], None, file_progress(size) + BAD_BOOT_BLOCK, 5),
                ("broken boot block with /x",
                 {"new.rom": add_to_word(foreign_id(good, m, b"OTHER125"), size - 4, 1)},
                 ["/x", "/i:new.rom"], [], None, file_progress(size) + BAD_BOOT_BLOCK, 5),
                ("missing file", {}, ["/i:new.rom"], [], None,
                 cannot_open("new.rom"), 48),
                ("file read checksum during /2", {}, ["/2"], ["read 40 checksum"], None,
                 None, 66),
                ("boot status refused", {"new.rom": good}, ["/i:new.rom"],
                 ["boot 1 status=1"], None, "", 0),
                ("boot status refused for /2", {}, ["/2"], ["boot * status=1"], None,
                 BACKUP_FAILED, 145),
                ("diagnostic switch refused", {"diag.img": good}, ["/d:diag.img"],
                 ["diag 1 status=1"], None,
                 DIAG_FAILED, 146),
                ("region query refused", {"diag.img": good}, ["/d:diag.img"],
                 ["select * status=1"], None,
                 DIAG_FAILED, 146),
                ("diagnostic file truncated", {"diag.img": good[:4096]},
                 ["/d:diag.img"], [], None,
                 file_progress(size, 4096) + READ_FAILED, 49),
            ]

        probe = self.small_machine()
        cases = [c for c in table(probe) if keys_suffice(c[5] or "", c[4])]
        items = []
        for name, files, args, faults, keys, _, _ in cases:
            machine = self.machine(conf=SMALL + [("fault", f) for f in faults],
                                   files=files)
            machine.write_region("primary", machine.image(seed=1))
            machine.write_region("secondary", machine.image(seed=2))
            machine.write_region("diag", machine.image(seed=5))
            items.append((machine, args, keys))
        befores = [self.regions(m) for m, _, _ in items]
        results = self.run_batch(items)
        for (machine, args, _), before, case, result in zip(items, befores, cases, results):
            name, _, _, _, _, tail, code = case
            with self.subTest(name):
                if tail is None:
                    self.assertEqual(result.code, code, result)
                else:
                    self.assertRun(result, code, banner() + tail,
                                   prompted_key_wait_notes(tail))
                self.assertUntouched(machine, before)
