"""The fault sweep: one full run (/s /2 /i /d and a DMI string), failed at
every hardware access call and at every firmware command in turn. Whatever
fails, the run must end with a documented code, close the flash channel
exactly when it opened it, leak nothing, and leave every region as it was
unless it sent an erase."""

import os
import tempfile

import harness

harness.only_runners("sim")

BLOCK = 0x1000
ROM_KB = 16
CONF = [("rom_kb", ROM_KB),
        ("blocks", ",".join("0x%X:0x%X" % (0x100000 - ROM_KB * 1024 + i * BLOCK, BLOCK)
                            for i in range(ROM_KB * 1024 // BLOCK))),
        ("boot_blocks", 1), ("booted", "primary"), ("selected", "primary")]
ARGS = ["/s:save.rom", "/2", "/i:new.rom", "/d:diag.img", "/a:TAG-1"]

# Every exit code of the Linux build's table.
DOCUMENTED_CODES = {0, 1, 2, 4, 5, 6, 16, 17, 32, 33, 34, 35, 36, 37, 38, 39,
                    40, 41, 48, 49, 50, 51, 64, 65, 66, 67, 68, 69, 145, 146}

KIND_COMMANDS = {"open": 0x20, "read": 0x21, "erase": 0x22, "write": 0x23,
                 "close": 0x24, "select": 0x25, "boot": 0x26, "diag": 0x27,
                 "dmi": 0x28}
# Besides status=1 and nostatus, which fit every kind.
KIND_EFFECTS = {"read": ["checksum"], "write": ["flip"],
                "dmi": ["short=3", "noterm"]}

REGIONS = ("primary", "secondary", "diag")


class FaultSweep(harness.MachineTestCase):

    def sweep_machine(self, fault=None, host_fault=None):
        conf = list(CONF)
        if fault:
            conf.append(("fault", fault))
        if host_fault:
            conf.append(("host_fault", host_fault))
        machine = self.machine(conf=conf)
        machine.write_region("primary", machine.image(seed=1))
        machine.write_region("secondary", machine.image(seed=2))
        machine.write_region("diag", machine.image(seed=3))
        machine.write("new.rom", machine.image(seed=4))
        machine.write("diag.img", machine.image(seed=5))
        return machine

    def clean_run(self):
        """The unfaulted run, its command log and the call count of every
        hardware access operation."""
        machine = self.sweep_machine()
        counts_file = os.path.join(tempfile.mkdtemp(dir=machine.path), "calls")
        os.environ["KTQI_SIM_CALLS"] = counts_file
        try:
            result = self.run_program(machine, ARGS)
        finally:
            del os.environ["KTQI_SIM_CALLS"]
        self.assertEqual((result.code, result.stderr), (0, ""), result)
        with open(counts_file) as f:
            calls = {name: int(count) for name, count in
                     (line.split() for line in f.read().splitlines())}
        return machine, calls

    def assertSound(self, machine, before, result):
        self.assertIn(result.code, DOCUMENTED_CODES, result)
        # The leak check and the sanitizers report there.
        self.assertEqual(result.stderr, "", result)
        log = machine.log()
        commands = [entry["cmd"] for entry in log]
        # Any open status but 1 is success.
        opened = any(e["cmd"] == 0x20 and e["status"] != 1 for e in log)
        self.assertEqual(commands.count(0x24), 1 if opened else 0, commands)
        if opened:
            # Only the diagnostic switch-back may follow the close.
            after = commands[commands.index(0x24) + 1:]
            self.assertEqual([c for c in after if c not in (0x25, 0x27)], [],
                             "a command after the close")
        if 0x22 not in commands:
            for name in REGIONS:
                self.assertEqual(machine.region(name), before[name],
                                 "%s changed without an erase" % name)

    def sweep(self, cases):
        machines = [self.sweep_machine(**case) for case in cases]
        befores = [{name: m.region(name) for name in REGIONS} for m in machines]
        results = self.run_batch([(m, ARGS, None) for m in machines])
        for case, machine, before, result in zip(cases, machines, befores, results):
            with self.subTest(**case):
                self.assertSound(machine, before, result)

    def test_every_hardware_access_call_fails_in_turn(self):
        _, calls = self.clean_run()
        # An operation the run never calls would be swept by nothing.
        self.assertEqual([op for op, count in calls.items() if count == 0], [])
        self.sweep([{"host_fault": "%s %d" % (operation, n)}
                    for operation, count in sorted(calls.items())
                    for n in range(1, count + 1)])

    def test_every_firmware_command_fails_in_turn(self):
        machine, _ = self.clean_run()
        counts = {}
        for entry in machine.log():
            counts[entry["cmd"]] = counts.get(entry["cmd"], 0) + 1
        cases = []
        for kind, command in sorted(KIND_COMMANDS.items()):
            self.assertIn(command, counts, "the full run never sends %s" % kind)
            for effect in ["status=1", "nostatus"] + KIND_EFFECTS.get(kind, []):
                cases += [{"fault": "%s %d %s" % (kind, n, effect)}
                          for n in range(1, counts[command] + 1)]
        self.sweep(cases)
