"""The real ktqiwin.exe under Wine: how it installs, opens and removes the
driver on each platform (from Wine's relay trace of its calls and from what
the driver recorded), the requests as the driver receives them, console
control events during the flash passes, and /r."""

import harness
from harness import LOAD_DRIVER, UNLOAD_DRIVER, MachineTestCase, banner, flash_read_progress

harness.only_runners("wine")

NT_CODES = {"map": 0xFA002EE8, "alloc": 0xFA002EE0, "free": 0xFA002EE4,
            "port": 0xFA002EF0}
CODES_9X = {"map": 1, "alloc": 3, "free": 4, "port": 6}
ERASE, WRITE, READ = 0x22, 0x23, 0x21

# The calls of the driver interface, as the relay trace names them.
INTERFACE = ("GetVersionExA", "GetModuleFileNameA", "OpenSCManagerA", "OpenServiceA",
             "ControlService", "DeleteService", "CreateServiceA", "StartServiceA",
             "CloseServiceHandle", "CreateFileA", "CloseHandle", "OpenProcessToken",
             "LookupPrivilegeValueA", "AdjustTokenPrivileges", "ExitWindowsEx",
             "SetConsoleCtrlHandler")


def program_calls(trace):
    """(name, arguments, result) of each traced call that the program made
    itself (returning into its own image, not into a Wine DLL)."""
    calls, pending = [], {}
    for line in trace.splitlines():
        parts = line.split(":", 1)
        if len(parts) != 2:
            continue
        thread, text = parts
        if text.startswith("Call ") and "(" in text and " ret=" in text:
            name = text[5:text.index("(")].split(".", 1)[-1]
            args = text[text.index("(") + 1:text.rindex(") ret=")]
            ret = int(text.rsplit("ret=", 1)[1], 16)
            pending.setdefault(thread, []).append((name, args, ret))
        elif text.startswith("Ret  ") and " retval=" in text and pending.get(thread):
            name, args, ret = pending[thread].pop()
            value = int(text.split("retval=", 1)[1].split()[0], 16)
            if 0x400000 <= ret < 0x1000000 and name in INTERFACE:
                calls.append((name, args, value))
    return calls


def names(calls):
    return [name for name, _, _ in calls if name not in ("GetVersionExA", "CloseHandle")]


def strings(args):
    """The quoted strings among a call's traced arguments, unescaped."""
    return [part.split('"')[1].replace("\\\\", "\\") for part in args.split(",")
            if '"' in part]


def controls(result):
    return [r for r in result.requests if r["kind"] == "control"]


def word(data, offset):
    return int.from_bytes(data[offset:offset + 4], "little")


def nt_load(stop_first=False):
    """LoadDriver on an NT platform: RemoveDriverService (a stop and a delete
    only where a service exists), then InstallDriverService."""
    remove = ["OpenSCManagerA", "OpenServiceA"]
    if stop_first:
        remove += ["ControlService", "CloseServiceHandle", "OpenServiceA", "DeleteService",
                   "CloseServiceHandle", "OpenServiceA"]
    else:
        remove += ["OpenServiceA"]
    return (["GetModuleFileNameA"] + remove + ["CloseServiceHandle"] +
            ["OpenSCManagerA", "OpenServiceA", "CreateServiceA", "CloseServiceHandle",
             "OpenServiceA", "StartServiceA", "CloseServiceHandle", "CreateFileA",
             "CloseServiceHandle"])


NT_UNLOAD = ["OpenSCManagerA", "OpenServiceA", "ControlService", "CloseServiceHandle",
             "OpenServiceA", "DeleteService", "CloseServiceHandle", "OpenServiceA",
             "CloseServiceHandle"]


class DriverService(MachineTestCase):

    def test_load_and_unload_on_each_platform(self):
        """NT 4 opens "\\\\.\\GENERICDRV", NT 5 and later the global name,
        each after removing what an earlier run left and installing the
        service; 9x installs nothing, fails on the .vxd and opens the NT
        driver (started before the run) with FILE_FLAG_DELETE_ON_CLOSE."""
        platforms = [("nt4", "\\\\.\\GENERICDRV"), ("2000", "\\\\.\\Global\\GENERICDRV"),
                     ("xp", "\\\\.\\Global\\GENERICDRV"), ("7", "\\\\.\\Global\\GENERICDRV"),
                     ("98", None)]
        machines = [self.valid_machine() for _ in platforms]
        results = self.run_batch([(m, ["/s:saved.rom"], None, {"windows": w, "trace": True})
                                  for m, (w, _) in zip(machines, platforms)])
        for (windows, device), machine, result in zip(platforms, machines, results):
            with self.subTest(windows=windows):
                self.assertRun(result, 0, banner() + flash_read_progress(machine))
                self.assertEqual(machine.file("saved.rom"), machine.region("primary"))
                calls = program_calls(result.trace)
                self.assertEqual(calls[0][0], "SetConsoleCtrlHandler")
                self.assertEqual(calls[1][0], "GetVersionExA")
                self.assertEqual(calls[2][0], "GetModuleFileNameA")
                self.assertTrue(calls[2][1].startswith("00400000,") and
                                calls[2][1].endswith(",00000104"), calls[2])
                opens = [c for c in calls if c[0] == "CreateFileA"]
                if device:
                    self.assertEqual(names(calls[1:]), nt_load() + NT_UNLOAD)
                    self.assertEqual([strings(a)[0] for _, a, _ in opens], [device])
                    self.assertTrue(opens[0][1].endswith(
                        ",c0000000,00000000,00000000,00000003,00000080,00000000"), opens)
                    create = [c for c in calls if c[0] == "CreateServiceA"][0]
                    self.assertEqual(strings(create[1])[:2], ["GENERICDRV", "GENERICDRV"])
                    self.assertTrue(strings(create[1])[2].endswith("\\vrxfldrv.sys"))
                    self.assertIn(",000f01ff,00000001,00000003,00000001,", create[1])
                    self.assertEqual([c[1].split(",")[1] for c in calls
                                      if c[0] == "ControlService"], ["00000001"])
                else:
                    self.assertEqual(names(calls[1:]), ["GetModuleFileNameA", "CreateFileA",
                                                        "CreateFileA"])
                    self.assertEqual([strings(a)[0] for _, a, _ in opens],
                                     ["\\\\.\\vrxfldrv.vxd", "\\\\.\\GENERICDRV"])
                    self.assertEqual(opens[0][2], 0xFFFFFFFF)
                    self.assertTrue(opens[0][1].endswith(
                        ",00000000,00000000,00000000,00000000,00000000,00000000"), opens)
                    self.assertTrue(opens[1][1].endswith(
                        ",00000000,00000000,00000000,00000000,04000000,00000000"), opens)
                kinds = [r["kind"] for r in result.requests]
                self.assertEqual(kinds[:2], ["load", "open"])
                self.assertEqual(kinds[-2:], ["close", "unload"])
                self.assertEqual(result.service, "none")

    def test_a_service_left_by_a_killed_run(self):
        """A run killed during its erase pass leaves the service running in
        its Wine session; the next run of the batch starts from the clean
        prefix, so it finds no service, installs its own and finishes the
        update. (A service already running at the start: the test below.)"""
        machine = self.valid_machine()
        new = machine.image(seed=3)
        machine.write("new.rom", new)
        killed, after = self.run_batch([
            (machine, ["/i:new.rom"], None, {"event": "kill:0x22:2"}),
            (machine, ["/i:new.rom"], None, {"trace": True})])
        self.assertEqual(killed.event, "sent")
        self.assertEqual(killed.code, 0xDEAD)
        self.assertEqual(killed.service, "running")
        self.assertEqual(after.code, 0, after)
        self.assertEqual(names(program_calls(after.trace)[1:])[:len(nt_load(False))],
                         nt_load(False))
        stops = [c for c in program_calls(after.trace) if c[0] == "ControlService"]
        self.assertEqual([c[1].split(",")[1] for c in stops], ["00000001"])
        self.assertEqual(machine.region("primary"), new)
        self.assertEqual(after.service, "none")

    def test_a_running_service_left_before_the_run(self):
        """The same with a service that is running when the run begins: the
        old driver is stopped (its unload is recorded before the new load)."""
        machine = self.valid_machine()
        result = self.run_batch([(machine, ["/s:saved.rom"], None, {"service": "left"})])[0]
        self.assertRun(result, 0, banner() + flash_read_progress(machine))
        kinds = [r["kind"] for r in result.requests]
        self.assertEqual(kinds[:4], ["load", "unload", "load", "open"])
        self.assertNotEqual(result.requests[0]["pid"], 0)
        self.assertEqual(result.service, "none")

    def test_a_service_that_cannot_be_stopped(self):
        """A running service whose driver refuses to stop: the stop and the
        delete do not help, creating the service fails and its start fails
        as already running, which counts as started; the device opens and
        the save is done. At the end the service can be neither stopped nor
        deleted: "Unable to unload driver" and 17."""
        machine = self.valid_machine()
        result = self.run_batch([(machine, ["/s:saved.rom"], None,
                                  {"service": "stuck", "trace": True})])[0]
        self.assertRun(result, 17, banner() + flash_read_progress(machine) +
                       UNLOAD_DRIVER)
        self.assertEqual(machine.file("saved.rom"), machine.region("primary"))
        calls = [c for c in program_calls(result.trace)
                 if c[0] not in ("OpenServiceA", "CloseServiceHandle")]
        outcome = [(name, value != 0) for name, _, value in calls
                   if name in ("DeleteService", "CreateServiceA", "StartServiceA", "CreateFileA")]
        self.assertEqual(outcome, [("DeleteService", True), ("DeleteService", False),
                                   ("CreateServiceA", False), ("StartServiceA", False),
                                   ("CreateFileA", True), ("DeleteService", False)])
        # The old driver served the run: no driver of this run was loaded.
        self.assertEqual([r["kind"] for r in result.requests].count("load"), 1)
        self.assertEqual(result.service, "running")

    def test_missing_or_broken_driver_file(self):
        """No driver file, or one that is not a driver: "Unable to load
        driver" and 16, nothing of the flash touched."""
        machines = [self.valid_machine() for _ in range(3)]
        broken = machines[1].path + "/broken.sys"
        with open(broken, "wb") as out:
            out.write(b"MZ not a driver" * 100)
        results = self.run_batch([(machines[0], ["/s:saved.rom"], None, {"driver": "none"}),
                                  (machines[1], ["/s:saved.rom"], None, {"driver": broken}),
                                  (machines[2], ["/s:saved.rom"], None, {})])
        for machine, result in zip(machines[:2], results):
            self.assertRun(result, 16, banner() + LOAD_DRIVER)
            self.assertFalse(machine.has_file("saved.rom"))
            self.assertEqual(result.requests, [])
            # The service the failed run installed is removed with it.
            self.assertEqual(result.service, "none")
        # Whatever the failed install left, the next run clears it and works.
        self.assertEqual(results[2].code, 0, results[2])
        self.assertEqual(results[2].service, "none")


class Requests(MachineTestCase):

    def test_codes_and_buffers_as_the_driver_receives_them(self):
        machines = [self.valid_machine() for _ in range(2)]
        results = self.run_batch([(machines[0], ["/s:saved.rom"], None, {}),
                                  (machines[1], ["/s:saved.rom"], None, {"windows": "98"})])
        for machine, result, codes in zip(machines, results, (NT_CODES, CODES_9X)):
            with self.subTest(codes=codes["map"]):
                self.assertEqual(result.code, 0, result)
                sent = controls(result)
                by_code = {}
                for request in sent:
                    by_code.setdefault(request["code"], []).append(request)
                self.assertEqual(set(by_code), set(codes.values()))
                maps = by_code[codes["map"]]
                self.assertEqual([(m["in"], m["out"]) for m in maps], [(20, 20)] * 2)
                self.assertEqual([(word(m["input"], 8), word(m["input"], 12)) for m in maps],
                                 [(0xFFFF, 0xF0000), (0xFFFF, 0xE0000)])
                alloc, = by_code[codes["alloc"]]
                self.assertEqual((alloc["in"], alloc["out"], word(alloc["input"], 0)),
                                 (20, 20, 1024))
                free, = by_code[codes["free"]]
                self.assertEqual((free["in"], free["out"]), (4, 4))
                ports = by_code[codes["port"]]
                self.assertEqual({(p["in"], p["out"]) for p in ports}, {(16, 16)})
                self.assertEqual({(word(p["input"], 0), word(p["input"], 4),
                                   word(p["input"], 8)) for p in ports}, {(0xB2, 1, 0)})
                self.assertEqual([p["input"][12] for p in ports],
                                 [e["cmd"] for e in machine.log()])
                self.assertEqual(len(ports), 2 + 1 + machine.rom_size // 1024)
                self.assertEqual({r["status"] for r in sent}, {0})
                # The buffer's address went into the request block before the
                # first command that uses it.
                self.assertEqual(sent[0]["code"], codes["map"])


class ConsoleEvents(MachineTestCase):

    def test_ctrl_c_during_the_passes_changes_nothing(self):
        """Ctrl+C sent to the console during the erase, write and verify
        passes: the run ends as one without it, with the same output, code
        and flash."""
        points = [None, "ctrlc:0x22:2", "ctrlc:0x23:40", "ctrlc:0x21:200"]
        machines = [self.valid_machine() for _ in points]
        for machine in machines:
            machine.write("new.rom", machine.image(seed=5))
        results = self.run_batch([(m, ["/i:new.rom"], None, {"event": p} if p else {})
                                  for m, p in zip(machines, points)])
        plain = results[0]
        self.assertEqual(plain.code, 0, plain)
        for point, machine, result in zip(points[1:], machines[1:], results[1:]):
            with self.subTest(point=point):
                self.assertEqual(result.event, "sent")
                self.assertRun(result, 0, plain.stdout)
                self.assertEqual(machine.region("primary"), machine.image(seed=5))

    def test_ctrl_break_cannot_be_sent_under_wine(self):
        """Wine 8 refuses CTRL_BREAK_EVENT (error 6); the run goes on."""
        machine = self.valid_machine()
        result = self.run_batch([(machine, ["/s:saved.rom"], None,
                                  {"event": "ctrlbreak:0x21:100"})])[0]
        self.assertEqual(result.event, "failed 6")
        self.assertRun(result, 0, banner() + flash_read_progress(machine))


class Reboot(MachineTestCase):

    def test_reboot_under_wine(self):
        """/r: the shutdown privilege is enabled and ExitWindowsEx(EWX_REBOOT)
        is asked after the work; under Wine that only ends the Wine session's
        programs, so the run ends with 0 and the service is removed."""
        machine = self.valid_machine()
        result = self.run_batch([(machine, ["/s:saved.rom", "/r"], None, {"trace": True})])[0]
        self.assertRun(result, 0, banner() + flash_read_progress(machine))
        calls = program_calls(result.trace)
        reboot = [c for c in calls if c[0] in ("OpenProcessToken", "LookupPrivilegeValueA",
                                               "AdjustTokenPrivileges", "ExitWindowsEx")]
        self.assertEqual([c[0] for c in reboot], ["OpenProcessToken", "LookupPrivilegeValueA",
                                                  "AdjustTokenPrivileges", "ExitWindowsEx"])
        self.assertTrue(reboot[0][1].endswith(",00000020,") or ",00000020," in reboot[0][1]
                        + ",")
        self.assertEqual(strings(reboot[1][1]), ["SeShutdownPrivilege"])
        self.assertTrue(reboot[3][1].startswith("00000002,00000000"), reboot[3])
        self.assertEqual(reboot[3][2], 1)
        # The reboot request comes after the whole save and before unloading.
        names_seen = [c[0] for c in calls]
        self.assertLess(names_seen.index("ExitWindowsEx"), names_seen.index("ControlService"))
        self.assertEqual(machine.file("saved.rom"), machine.region("primary"))
        self.assertEqual(result.service, "none")
