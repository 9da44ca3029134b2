"""The Windows test machine itself: winrun, its Wine sandbox and the test
driver vrxfldrv.sys, driven by drvclient.exe, a small client that sends
requests as given and prints the answers. What the driver answers and what
it records must agree, in both code sets, and nothing under Wine may reach
this computer's hardware."""

import fcntl
import glob
import json
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import time

import harness
from harness import MachineTestCase
from harness.machine import Machine
from harness.runners import wine

harness.only_runners("wine")

NT_CODES = {"map": 0xFA002EE8, "alloc": 0xFA002EE0, "free": 0xFA002EE4,
            "port": 0xFA002EF0}
CODES_9X = {"map": 1, "alloc": 3, "free": 4, "port": 6}
BUFFER_ADDRESS = 0x111000


def client():
    return os.path.join(harness.result.bin_dir(), "drvclient.exe")


def controls(result):
    return [r for r in result.requests if r["kind"] == "control"]


def word(data, offset):
    return int.from_bytes(data[offset:offset + 4], "little")


class DriverRequests(MachineTestCase):
    def run_client(self, machines, requests_list, **options):
        return wine.run_batch([(m, requests, None, dict(options, program=client()))
                               for m, requests in zip(machines, requests_list)])

    def test_first_steps_of_a_run_in_both_code_sets(self):
        """The F000 window found through the map request holds "$ASF"; the
        buffer, the channel commands and the ROM ID read through the shared
        memory are the machine's; the codes and buffers reach the driver as
        sent, and the service is gone after the run."""
        machines = [self.valid_machine() for _ in range(2)]
        nt = self.run_client(machines[:1], [["flash"]])[0]
        nine = self.run_client(machines[1:], [["--9x", "flash"]], windows="98")[0]
        for result, codes in ((nt, NT_CODES), (nine, CODES_9X)):
            with self.subTest(codes=codes["map"]):
                self.assertEqual(result.code, 0, result)
                self.assertIn("header at 0xF4000, port 0xB2\n", result.stdout)
                self.assertIn("alloc 1024 returned 20: physical 0x111000\n", result.stdout)
                self.assertIn("open status 0\nread status 0 checksum 0x", result.stdout)
                self.assertIn("rom id 4B 54 51 49 30 31 32 35\nclose status 0\n",
                              result.stdout)
                kinds = [r["kind"] for r in result.requests]
                self.assertEqual(kinds, ["load", "open"] + ["control"] * 6 +
                                 ["close", "unload"])
                sent = [(r["code"], r["in"], r["input"]) for r in controls(result)]
                self.assertEqual([code for code, _, _ in sent],
                                 [codes["map"], codes["alloc"]] + [codes["port"]] * 3 +
                                 [codes["free"]])
                self.assertEqual(sent[0][1:], (20, bytes(8) + (0xFFFF).to_bytes(4, "little") +
                                               (0xF0000).to_bytes(4, "little") + bytes(4)))
                self.assertEqual(sent[1][1:], (20, (1024).to_bytes(4, "little") + bytes(16)))
                self.assertEqual([s[2][12] for s in sent[2:5]], [0x20, 0x21, 0x24])
                self.assertEqual(result.service, "none")
        for machine in machines:
            self.assertEqual([e["name"] for e in machine.log()], ["open", "read", "close"])
        # The address handed back for the window is where the client found
        # the header: the client's view and the driver's share one address.
        answer = controls(nt)[0]["output"]
        alloc = controls(nt)[1]["output"]
        self.assertEqual(word(alloc, 4) - word(answer, 16), BUFFER_ADDRESS - 0xF0000)
        self.assertEqual(word(alloc, 8), BUFFER_ADDRESS)

    def test_requests_the_driver_refuses(self):
        """Ranges outside the machine's memory, a second buffer, port
        widths other than 1, unknown codes and short buffers fail; the
        program sees the failure and the driver records its status."""
        machine = self.valid_machine()
        result = self.run_client([machine], [[
            "map:0x111000:0x1001", "map:0:0", "map:0xFFFF0000:16", "alloc:1024", "alloc:1024",
            "free", "alloc:4097", "port:0xB2:0x20:2", "port:0x10000:0x20",
            "code:0xFA002EEC:4", "code:0xFA002EE8:8"]])[0]
        self.assertEqual(result.code, 0, result)
        statuses = [(r["code"], r["status"]) for r in controls(result)]
        invalid, resources, device, small = 0xC000000D, 0xC000009A, 0xC0000010, 0xC0000023
        self.assertEqual(statuses, [
            (NT_CODES["map"], invalid), (NT_CODES["map"], invalid), (NT_CODES["map"], invalid),
            (NT_CODES["alloc"], 0), (NT_CODES["alloc"], resources), (NT_CODES["free"], 0),
            (NT_CODES["alloc"], resources), (NT_CODES["port"], invalid),
            (NT_CODES["port"], invalid), (0xFA002EEC, device), (NT_CODES["map"], small)])
        # What the client sees: the Win32 forms of the same statuses.
        self.assertEqual(result.stdout, "".join(
            "request 0x%08X failed: %d\n" % (code, error) for code, error in (
                (NT_CODES["map"], 87), (NT_CODES["map"], 87), (NT_CODES["map"], 87))) +
            "alloc 1024 returned 20: physical 0x111000\n" + "".join(
            "request 0x%08X failed: %d\n" % (code, error) for code, error in (
                (NT_CODES["alloc"], 1450), (NT_CODES["alloc"], 1450), (NT_CODES["port"], 87),
                (NT_CODES["port"], 87), (0xFA002EEC, 1), (NT_CODES["map"], 122))))
        self.assertEqual(machine.log(), [])

    def test_port_writes_reach_the_model(self):
        """A command byte on the machine's port is carried out and logged;
        any other port is not the machine's and leaves no line."""
        machine = self.valid_machine()
        result = self.run_client([machine], [["port:0xB2:0x20", "port:0x80:0x55",
                                              "port:0xB2:0x24"]])[0]
        self.assertEqual(result.code, 0, result)
        self.assertEqual([e["name"] for e in machine.log()], ["open", "close"])


class Sandbox(MachineTestCase):
    def hold_all_slots_but_one(self):
        """Holds every free prefix slot of the build's but one made one, so
        that the sessions started next take that one."""
        root = os.path.join(os.path.dirname(harness.result.bin_dir()), "wine")
        kept = None
        for slot in range(8):
            fd = os.open(os.path.join(root, "prefix-%d.lock" % slot), os.O_RDWR | os.O_CREAT)
            try:
                fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                os.close(fd)
                continue
            if kept is None and os.path.exists(
                    os.path.join(root, "prefix-%d" % slot, "ktqi-ready")):
                kept = slot
                os.close(fd)
            else:
                self.addCleanup(os.close, fd)
        if kept is None:
            self.skipTest("no free prefix")

    def test_every_session_starts_from_the_prefix_as_made(self):
        """A file on C:\\ and a key under HKLM\\Software that one session's
        program leaves are not there for the next session on its prefix."""
        self.hold_all_slots_but_one()
        left = ["create:C:\\ktqi-left-%d" % os.getpid(),
                "regkey:Software\\ktqi-left-%d" % os.getpid()]
        shown = []
        for _ in range(2):
            machine = self.machine()
            run = subprocess.run([wine.winrun(), "--machine", machine.path, "--driver", "none",
                                  "--", client(), "--none", "show:" + left[0][7:]] + left,
                                 cwd=machine.path, stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=wine.TIMEOUT_SECONDS)
            self.assertEqual(run.returncode, 0, run)
            shown.append(run.stdout.decode().replace("\r\n", "\n"))
        self.assertEqual(shown, ["%s: created\nHKLM\\%s: created\n"
                                 % (left[0][7:], left[1][7:])] * 2)

    def test_every_run_of_a_session_starts_from_the_prefix_as_made(self):
        """Within one --serve session too, what a run leaves on C:\\, under
        HKLM\\Software and in Wine's /tmp, /var/tmp and /dev/shm is not there
        for the next run."""
        left = ["C:\\ktqi-run-left-%d" % os.getpid()] + [
            "Z:\\%s\\ktqi-run-left-%d" % (place, os.getpid())
            for place in ("tmp", "var\\tmp", "dev\\shm")]
        key = "Software\\ktqi-run-left-%d" % os.getpid()
        args = (["--none"] + ["show:" + name for name in left] +
                ["create:" + name for name in left] + ["regkey:" + key])
        runs = wine.run_batch([(self.machine(), args, None,
                                {"program": client(), "driver": "none"})
                               for _ in range(2)])
        made = "".join(name + ": created\n" for name in left) + "HKLM\\%s: created\n" % key
        self.assertEqual([(r.code, r.stdout.replace("\r\n", "\n")) for r in runs],
                         [(0, made)] * 2, runs)

    def test_what_a_program_leaves_in_temporary_directories_goes(self):
        """Files a program creates in /tmp, /var/tmp and /dev/shm are the
        session's own: they never reach this computer, nor the next run."""
        names = ["Z:\\%s\\ktqi-left-%d" % (place, os.getpid())
                 for place in ("tmp", "var\\tmp", "dev\\shm")]
        for name in names:
            self.addCleanup(lambda path: os.path.exists(path) and os.remove(path),
                            name[2:].replace("\\", "/"))
        first = wine.run_batch([(self.machine(), ["--none"] + ["create:" + n for n in names],
                                 None, {"program": client(), "driver": "none"})])[0]
        self.assertEqual((first.code, first.stdout),
                         (0, "".join(name + ": created\n" for name in names)), first)
        # A session of its own.
        machine = self.machine()
        second = subprocess.run([wine.winrun(), "--machine", machine.path, "--driver", "none",
                                 "--", client(), "--none"] + ["show:" + n for n in names],
                                cwd=machine.path, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=wine.TIMEOUT_SECONDS)
        self.assertEqual((second.returncode, second.stdout), (0, b""), second)
        for name in names:
            self.assertFalse(os.path.exists(name[2:].replace("\\", "/")), name)

    def test_wine_runs_without_the_hardware_privileges(self):
        """Every Wine process has no capability at all and no_new_privs,
        and /proc/sysrq-trigger, /dev/port and /dev/mem are refused to a
        writer (opened only, never written)."""
        machine = self.machine()
        result = wine.run_batch([(machine, [
            "--none", "show:Z:\\proc\\self\\status", "writable:Z:\\proc\\sysrq-trigger",
            "writable:Z:\\dev\\port", "writable:Z:\\dev\\mem"], None,
            {"program": client(), "driver": "none"})])[0]
        self.assertEqual(result.code, 0, result)
        status = dict(line.split(":", 1) for line in result.stdout.splitlines()
                      if ":" in line and not line.startswith("Z:"))
        for key in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
            self.assertEqual(int(status[key], 16), 0, key)
        self.assertEqual(status["NoNewPrivs"].strip(), "1")
        self.assertTrue(result.stdout.endswith(
            "Z:\\proc\\sysrq-trigger: refused\nZ:\\dev\\port: refused\n"
            "Z:\\dev\\mem: refused\n"), result.stdout)
        self.assertEqual(result.requests, [])

    def test_wine_has_no_power_of_root_over_this_computer(self):
        """Wine runs as a user of its own, root only inside its namespace:
        a root-owned 0644 file it can read elsewhere is refused to a
        writer, so is the trigger, no file of the machine directory takes a
        set-ID bit, even by a direct system call, and what the program
        saves in the machine directory belongs to the caller."""
        outside = tempfile.mkdtemp(dir="/run", prefix="ktqi-root-files-")
        self.addCleanup(shutil.rmtree, outside, True)
        os.chmod(outside, 0o755)
        victim = os.path.join(outside, "roots.txt")
        with open(victim, "w") as file:
            file.write("root's file\n")
        os.chown(victim, 0, 0)
        os.chmod(victim, 0o644)
        victim_path = "Z:" + victim.replace("/", "\\")
        probed, saved = self.machine(), self.valid_machine()
        # A program in the machine directory, as root's as what Wine
        # writes there: a mode with a set-ID bit would make it run as root.
        program = os.path.join(probed.path, "program")
        shutil.copy("/bin/true", program)
        os.chmod(program, 0o755)
        results = wine.run_batch([
            (probed, ["--none", "show:Z:\\proc\\self\\status",
                      "show:Z:\\proc\\self\\uid_map", "show:" + victim_path,
                      "chmod:program:700", "chmod:program:4755", "chmod:program:2755",
                      "writable:" + victim_path, "writable:Z:\\proc\\sysrq-trigger"],
             None, {"program": client(), "driver": "none"}),
            (saved, ["/s:saved.rom"], None)])
        result = results[0]
        self.assertEqual(result.code, 0, result)
        lines = result.stdout.splitlines()
        status = dict(line.split(":", 1) for line in lines if ":\t" in line)
        self.assertEqual(status["Uid"].split(), ["0"] * 4)
        inside, outside_uid, count = lines[lines.index("root's file") - 1].split()
        self.assertEqual((inside, count), ("0", "1"))
        self.assertGreaterEqual(int(outside_uid), 0x7F000000)
        self.assertEqual(lines[-5:], ["program: mode 700", "program: mode 4755 refused (1)",
                                      "program: mode 2755 refused (1)",
                                      victim_path + ": refused",
                                      "Z:\\proc\\sysrq-trigger: refused"])
        self.assertEqual(os.stat(program).st_mode & 0o7777, 0o700)
        with open(victim) as file:
            self.assertEqual(file.read(), "root's file\n")
        self.assertEqual(results[1].code, 0, results[1])
        info = os.stat(os.path.join(saved.path, "saved.rom"))
        self.assertEqual((info.st_uid, info.st_gid), (os.getuid(), os.getgid()))


class ExitStatus(MachineTestCase):
    def test_all_32_bits_of_the_status(self):
        machines = [self.machine() for _ in range(4)]
        codes = [0, 255, 256, 65537]
        results = wine.run_batch([(m, ["--none", "exit:%d" % code], None,
                                   {"program": client()})
                                  for m, code in zip(machines, codes)])
        self.assertEqual([r.code for r in results], codes)


class Arguments(MachineTestCase):
    def test_arguments_reach_the_program_unchanged(self):
        """Blanks, quotes, backslashes before quotes and at the end, and an
        empty argument survive the Windows command line."""
        args = ["a b", 'x"y', "back\\slash", 'end\\', '\\"', "", "tab\tin", "%PATH%", "^&|<>"]
        result = wine.run_batch([(self.machine(), ["--none"] + args, None,
                                  {"program": client()})])[0]
        self.assertEqual(result.code, 2, result)
        self.assertEqual(result.stdout, "".join("unknown request %s\n" % a for a in args))


class ServeProtocol(MachineTestCase):
    """--serve speaks efirun's JSON lines: a list of runs a line, the list
    of their results a line, every byte passed as the Latin-1 character of
    its number, all 32 bits of a status, a refusal in its result."""

    def serve(self, lines):
        return subprocess.run([wine.winrun(), "--serve"], input="".join(
            line + "\n" for line in lines).encode(), capture_output=True,
            timeout=wine.TIMEOUT_SECONDS)

    def test_batches_a_line_each(self):
        first, second = self.machine(), self.machine()
        refused = self.machine(conf=[("host_fault", "MapPhysMem 1")])
        served = self.serve([
            json.dumps([{"machine": first.path, "args": [client(), "--none", "caf\u00e9",
                                                         "\u00ff\u0080 \\\""],
                         "stdin": "\u00e9", "driver": False}]),
            "[]",
            json.dumps([{"machine": second.path, "args": [client(), "--none", "exit:65537"],
                         "stdin": None, "windows": "xp", "trace": False},
                        {"machine": refused.path, "args": [client(), "flash"]}])])
        self.assertEqual((served.returncode, served.stderr), (0, b""), served)
        answers = [json.loads(line) for line in served.stdout.decode("ascii").splitlines()]
        self.assertEqual([len(answer) for answer in answers], [1, 0, 2])
        fields = {"stdout", "stderr", "code", "seconds", "reset", "event", "service",
                  "requests", "trace"}
        for result in answers[0] + answers[2]:
            self.assertEqual(set(result), fields)
        self.assertEqual((answers[0][0]["stdout"], answers[0][0]["code"]),
                         ("unknown request caf\u00e9\r\nunknown request \u00ff\u0080 \\\"\r\n",
                          2))
        self.assertEqual((answers[2][0]["code"], answers[2][0]["stderr"]), (65537, ""))
        self.assertEqual((answers[2][1]["code"], answers[2][1]["stderr"]),
                         (125, "winrun: host_fault lines are served only by the in-process "
                               "backend (ktqisim)\n"))

    def test_a_held_machine_directory_is_refused_or_waited_for(self):
        """A run on a directory that another run holds is refused in its
        result; --batch --wait has every run wait for it instead."""
        machine = self.machine()
        held = os.open(machine.path, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(lambda: held is None or os.close(held))
        fcntl.flock(held, fcntl.LOCK_EX)
        run = {"machine": machine.path, "args": [client(), "--none", "exit:7"], "stdin": None}
        served = self.serve([json.dumps([run])])
        self.assertEqual([(r["code"], r["stderr"]) for r in json.loads(served.stdout)],
                         [(125, "winrun: %s: the machine directory is in use by another run\n"
                           % machine.path)])
        work = tempfile.mkdtemp(prefix="ktqi-winrun-batch-")
        self.addCleanup(shutil.rmtree, work, True)
        spec, results = (os.path.join(work, name) for name in ("spec.json", "results.json"))
        with open(spec, "w") as file:
            json.dump([run], file)
        waiting = subprocess.Popen([wine.winrun(), "--batch", spec, "--results", results,
                                    "--wait"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        inode = ":%d " % os.fstat(held).st_ino
        while waiting.poll() is None and not any(
                "->" in line and inode in line for line in open("/proc/locks")):
            time.sleep(0.01)
        os.close(held)
        held = None
        _, stderr = waiting.communicate(timeout=wine.TIMEOUT_SECONDS)
        self.assertEqual((waiting.returncode, stderr), (0, b""))
        with open(results) as file:
            self.assertEqual([(r["code"], r["stderr"]) for r in json.load(file)], [(7, "")])

    def test_a_line_that_is_no_list_of_runs_ends_the_session(self):
        machine = self.machine()
        cases = [("not json", "a value expected at offset 0"),
                 (json.dumps([{"machine": machine.path}]),
                  'a run needs "machine" and "args"'),
                 (json.dumps([{"machine": machine.path, "args": [client()], "colour": "red"}]),
                  'unknown field or value "colour": red'),
                 (json.dumps([{"machine": machine.path, "args": [client()], "trace": "yes"}]),
                  '"trace" must be true or false'),
                 ('[{"machine": "\\u0100", "args": ["x"]}]',
                  "a character that is no byte at offset 14")]
        for line, reason in cases:
            with self.subTest(line):
                served = self.serve([line, "[]"])
                self.assertEqual((served.returncode, served.stdout, served.stderr.decode()),
                                 (125, b"", "winrun: standard input: %s\n" % reason))
        self.assertFalse(machine.has_file("commands.log"))


class MachineDirectories(MachineTestCase):
    def test_refused_machines_leave_wine_alone(self):
        """A machine the model cannot lay out, or one with host faults, is
        refused (125, one line that names the reason) and the next run of
        the batch still runs."""
        bad = self.machine(conf=[("host_fault", "MapPhysMem 1")])
        unknown = self.machine(conf=[("rom_size", "1")])
        good = self.valid_machine()
        results = wine.run_batch([(m, ["flash"], None, {"program": client()})
                                  for m in (bad, unknown, good)])
        self.assertEqual(results[0].code, 125)
        self.assertEqual(results[0].stderr, "winrun: host_fault lines are served only by "
                                            "the in-process backend (ktqisim)\n")
        self.assertEqual(results[1].code, 125)
        self.assertEqual(results[1].stderr, "winrun: %s/machine.conf:1: unknown key "
                                            "'rom_size'\n" % unknown.path)
        self.assertEqual(results[2].code, 0, results[2])
        self.assertFalse(bad.has_file("commands.log"))


class Places(MachineTestCase):
    """The build tree, the machine directories and the working directory
    may lie anywhere: under /tmp, /var/tmp or /dev/shm, on a path with
    blanks, behind a symbolic link."""

    def directory(self, parent, prefix="ktqi-winrun-places "):
        path = tempfile.mkdtemp(prefix=prefix, dir=parent)
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def test_a_save_wherever_the_directories_lie(self):
        base = self.directory("/tmp")
        tree = os.path.join(base, "build tree")
        os.makedirs(os.path.join(tree, "bin"))
        os.symlink("build tree", os.path.join(base, "link"))
        bin = os.path.join(base, "link", "bin")
        for name in ("winrun", "winlaunch.exe", "vrxfldrv.sys", "ktqiwin.exe"):
            shutil.copy(os.path.join(harness.result.bin_dir(), name), bin)
        # The build's own prefixes, reached through the tree under /tmp.
        prefixes = os.path.join(os.path.dirname(harness.result.bin_dir()), "wine")
        os.makedirs(prefixes, 0o700, exist_ok=True)
        os.symlink(prefixes, os.path.join(tree, "wine"))
        work = os.path.join(base, "work dir")
        os.mkdir(work)
        linked = self.directory("/var/tmp")
        os.symlink(linked, os.path.join(base, "linked"))
        places = {"/tmp": self.directory("/tmp"), "/var/tmp": self.directory("/var/tmp"),
                  "/dev/shm": self.directory("/dev/shm"),
                  "relative, with blanks": "../a  b",
                  "behind a link": os.path.join(base, "linked", "m")}
        runs, machines = [], []
        for place, path in places.items():
            machine = Machine(os.path.join(work, path) if path.startswith("..") else path)
            machine.write_region("primary", machine.image(seed=len(machines)))
            machines.append(machine)
            runs.append({"machine": path, "args": [os.path.join(bin, "ktqiwin.exe"),
                                                   "/s:saved.rom"], "stdin": None})
        spec = os.path.join(work, "runs spec.json")
        with open(spec, "w") as file:
            json.dump(runs, file)
        completed = subprocess.run([os.path.join(bin, "winrun"), "--batch", spec,
                                    "--results", "results.json"], cwd=work,
                                   stdin=subprocess.DEVNULL, capture_output=True,
                                   timeout=wine.TIMEOUT_SECONDS)
        self.assertEqual((completed.returncode, completed.stderr), (0, b""), completed)
        with open(os.path.join(work, "results.json")) as file:
            results = json.load(file)
        for index, (place, machine) in enumerate(zip(places, machines)):
            with self.subTest(place):
                self.assertEqual(results[index]["code"], 0, results[index])
                self.assertEqual(machine.region("primary"), machine.image(seed=index))
                with open(os.path.join(machine.path, "saved.rom"), "rb") as saved:
                    self.assertEqual(saved.read(), machine.region("primary"))


class OneRunAtATime(MachineTestCase):
    """What winrun promises about a machine directory, as the other runners
    do: one run at a time (a second is refused before Wine starts), and a
    stopped run leaves the directory as it was. The saves themselves are
    the shared ones of testbed/host/machinedir.h."""

    def start(self, machine, args, *options):
        command = ([wine.winrun(), "--machine", machine.path] + list(options) +
                   ["--", wine.program()] + list(args))
        return subprocess.Popen(command, cwd=machine.path, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def finish(self, process):
        stdout, stderr = process.communicate(timeout=wine.TIMEOUT_SECONDS)
        return harness.Result.from_bytes(stdout.replace(b"\r\n", b"\n"), stderr,
                                         process.returncode)

    def wait_for_commands(self, machine, process):
        """Until the program's driver has carried out its first commands
        (the run's area is the only place they show while it runs)."""
        for _ in range(6000):
            if process.poll() is not None:
                self.fail("winrun ended early: %r" % (self.finish(process),))
            areas = glob.glob("/dev/shm/ktqi-winrun-%d/area-*" % process.pid)
            if areas and os.path.getsize(areas[0]) > 72:
                with open(areas[0], "rb") as area:
                    header = area.read(72)
                if struct.unpack_from("<I", header, 48)[0] > 20:
                    return
            time.sleep(0.01)
        self.fail("the program never got going")

    def test_a_second_run_is_refused_and_a_stopped_one_saves_nothing(self):
        # Large enough that the update is still running when it is stopped.
        machine = self.valid_machine(conf=[("rom_kb", "8192")])
        machine.write("new.rom", machine.image(seed=4))
        before = machine.region("primary")
        first = self.start(machine, ["/i:new.rom"])
        self.wait_for_commands(machine, first)
        second = self.finish(self.start(machine, ["/s:saved.rom"]))
        self.assertEqual(second.code, 125)
        self.assertEqual(second.stderr, "winrun: %s: the machine directory is in use by "
                                        "another run\n" % machine.path)
        first.send_signal(signal.SIGTERM)
        stopped = self.finish(first)
        self.assertEqual(stopped.code, 128 + signal.SIGTERM)
        self.assertEqual(stopped.stderr, "winrun: stopped by SIGTERM; the program was ended "
                                         "and the machine directory is left as it was\n")
        self.assertEqual(machine.region("primary"), before)
        self.assertFalse(machine.has_file("commands.log"))
        self.assertFalse(os.path.exists("/dev/shm/ktqi-winrun-%d" % first.pid))
        # The prefix and its service are usable again at once.
        after = self.finish(self.start(machine, ["/i:new.rom"]))
        self.assertEqual(after.code, 0, after)
        self.assertEqual(machine.region("primary"), machine.image(seed=4))

    def test_a_killed_run_leaves_no_wine_process(self):
        """SIGKILL gives winrun no chance to end Wine: the kernel ends every
        process of the run's sandbox user with it, and the directory keeps
        its state."""
        machine = self.valid_machine(conf=[("rom_kb", "8192")])
        machine.write("new.rom", machine.image(seed=4))
        before = machine.region("primary")
        first = self.start(machine, ["/i:new.rom"])
        self.addCleanup(shutil.rmtree, "/dev/shm/ktqi-winrun-%d" % first.pid, True)
        self.wait_for_commands(machine, first)
        sandbox_uid = 0x7F000000 + first.pid
        self.assertTrue(self.processes_of(sandbox_uid))
        first.kill()
        self.finish(first)
        for _ in range(500):
            if not self.processes_of(sandbox_uid):
                break
            time.sleep(0.01)
        self.assertEqual(self.processes_of(sandbox_uid), [])
        self.assertEqual(machine.region("primary"), before)
        after = self.finish(self.start(machine, ["/i:new.rom"]))
        self.assertEqual(after.code, 0, after)
        # The next session to start removed what the killed one left.
        self.assertFalse(os.path.exists("/dev/shm/ktqi-winrun-%d" % first.pid))

    def test_a_lost_session_leaves_nothing(self):
        """When the first process of the session's process name space is
        killed, Wine goes with it: winrun ends with 125 and removes its
        directory although it can start no process any more."""
        machine = self.valid_machine(conf=[("rom_kb", "8192")])
        machine.write("new.rom", machine.image(seed=4))
        run = self.start(machine, ["/i:new.rom"])
        self.addCleanup(shutil.rmtree, "/dev/shm/ktqi-winrun-%d" % run.pid, True)
        self.wait_for_commands(machine, run)
        with open("/proc/%d/task/%d/children" % (run.pid, run.pid)) as children:
            pids = [int(pid) for pid in children.read().split()]
        keeper, = [pid for pid in pids if self.namespace_pid(pid) == 1]
        os.kill(keeper, signal.SIGKILL)
        result = self.finish(run)
        self.assertEqual(result.code, 125, result)
        self.assertFalse(os.path.exists("/dev/shm/ktqi-winrun-%d" % run.pid))

    @staticmethod
    def namespace_pid(pid):
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("NSpid:"):
                    return int(line.split()[-1])
        return None

    def test_a_killed_program_is_no_success(self):
        """The Windows program killed from outside during a silent update
        did not end by itself: winrun says so and ends as vpc would."""
        machine = self.valid_machine(conf=[("rom_kb", "4096")])
        machine.write("new.rom", machine.image(seed=4))
        run = self.start(machine, ["/q", "/x", "/i:new.rom"])
        self.wait_for_commands(machine, run)
        program, = [pid for pid in self.processes_of(0x7F000000 + run.pid)
                    if self.name(pid) == "ktqiwin.exe"]
        os.kill(program, signal.SIGKILL)
        result = self.finish(run)
        self.assertEqual((result.code, result.stdout, result.stderr),
                         (128 + signal.SIGKILL, "",
                          "winrun: the program was killed by signal 9 (Killed)\n"))

    @staticmethod
    def name(pid):
        with open("/proc/%d/comm" % pid) as comm:
            return comm.read().strip()

    @staticmethod
    def processes_of(uid):
        found = []
        for entry in os.listdir("/proc"):
            try:
                info = os.stat("/proc/" + entry)
            except OSError:
                continue
            if entry.isdigit() and info.st_uid == uid:
                found.append(int(entry))
        return found
