"""What every runner promises about a machine directory: a run killed at any
point, a full disk or a read-only directory leave either the whole state
from before the run or the whole state after it, and the directory stays
loadable; two runs on one directory never overlap; a stop signal ends the
program, saves nothing and ends the runner with 128 + N."""

import functools
import hashlib
import os
import random
import re
import signal
import subprocess
import tempfile
import time
import unittest

import harness
from harness.result import TIMEOUT_SECONDS, bin_dir, children
from harness.runners import efi, sim, vpc

# winrun's own cases are in test_winrun.py.
harness.only_runners("sim", "vpc", "efi")

RUNNER = harness.runner_name()
NAME = {"sim": "ktqisim", "vpc": "vpc", "efi": "efirun"}[RUNNER]
FAILURE = 125
STOP_SIGNALS = (("SIGHUP", signal.SIGHUP), ("SIGINT", signal.SIGINT),
                ("SIGQUIT", signal.SIGQUIT), ("SIGTERM", signal.SIGTERM))
# Larger than the pipe between program and test, so that a kill before the
# last of it finds the program still running.
PIPE_SLACK = 80000


def start(machine, args, wait=False):
    """The runner on machine as a process of its own, its output piped."""
    env = dict(os.environ)
    if RUNNER == "sim":
        command = [sim.program()] + list(args)
        env = sim.environment(machine)
        if wait:
            env["KTQI_MACHINE_WAIT"] = "1"
    elif RUNNER == "vpc":
        command = vpc.command(machine, args, ["--wait"] if wait else [])
    else:
        command = ([os.path.join(bin_dir(), "efirun"), "--machine", machine.path] +
                   (["--wait"] if wait else []) + ["--", "ktqiefi"] + list(args))
        env["KTQI_BIN_DIR"] = bin_dir()
    return subprocess.Popen(command, cwd=machine.path, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finish(process):
    stdout, stderr = process.communicate(timeout=TIMEOUT_SECONDS)
    return harness.Result.from_bytes(stdout, stderr, process.returncode)


def read_until(process, count):
    """Reads count bytes of the process's output (fewer if it ends first)."""
    data = b""
    while len(data) < count:
        chunk = os.read(process.stdout.fileno(), min(65536, count - len(data)))
        if not chunk:
            break
        data += chunk
    return data


def wait_for_qemu(process):
    """efirun prints nothing before its boot ends; once QEMU runs, efirun
    holds its locks and catches its signals. Returns QEMU's pid, with QEMU
    stopped: a resumed boot would otherwise finish its run before the test
    has done its part."""
    deadline = time.monotonic() + TIMEOUT_SECONDS
    while True:
        for pid in efi.qemu_processes(process.pid):
            os.kill(pid, signal.SIGSTOP)
            return pid
        if process.poll() is not None or time.monotonic() > deadline:
            raise AssertionError("efirun never started QEMU")
        time.sleep(0.01)


def holds_flock(pid, path):
    """Whether process pid holds the flock on the directory at path."""
    suffix = ":%d" % os.stat(path).st_ino
    with open("/proc/locks") as locks:
        for line in locks:
            fields = line.split()
            if fields[1] == "FLOCK" and fields[4] == str(pid) and fields[5].endswith(suffix):
                return True
    return False


def wait_stopped(pid):
    deadline = time.monotonic() + TIMEOUT_SECONDS
    while True:
        with open("/proc/%d/stat" % pid) as stat:
            if stat.read().rsplit(")", 1)[1].split()[0] in ("T", "t"):
                return
        if time.monotonic() > deadline:
            raise AssertionError("process %d never stopped" % pid)
        time.sleep(0.001)


def wait_until_gone(pids):
    deadline = time.monotonic() + TIMEOUT_SECONDS
    while any(os.path.exists("/proc/%d" % pid) and not zombie(pid) for pid in pids):
        if time.monotonic() > deadline:
            raise AssertionError("processes %s outlived their runner" % pids)
        time.sleep(0.05)


def zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def processes_in(path):
    """Processes whose working directory is path: a program a runner left
    behind would be one."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/cwd" % entry) == path:
                    found.append(int(entry))
            except OSError:
                pass
    return found


def snapshot(machine):
    """Every file of the directory, by name: its size and digest, which
    compare as the bytes would and stay short in a failure message."""
    files = {}
    for root, _, names in os.walk(machine.path):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                data = f.read()
            files[os.path.relpath(path, machine.path)] = (len(data),
                                                          hashlib.sha256(data).hexdigest()[:16])
    return files


def visible(files):
    """What a reader sees outside the save protocol's own files."""
    return {name: data for name, data in files.items() if not name.startswith(".ktqi-")}


def machine_state(files):
    return tuple(files.get(name) for name in ("primary.rom", "secondary.rom", "diag.rom",
                                              "state"))


def put(machine, name, data):
    with open(os.path.join(machine.path, name), "wb") as out:
        out.write(data)


@functools.lru_cache(maxsize=None)
def image(rom_kb, seed):
    return harness.make_image(rom_kb, seed=seed)


class MachineDirTestCase(harness.MachineTestCase):

    def update_machine(self, rom_kb=2048, root=None):
        """A machine with every region present and a new image for /i."""
        conf = [("rom_kb", rom_kb)]
        machine = self.machine(conf=conf) if root is None else harness.Machine(root, conf=conf)
        machine.write_region("primary", image(rom_kb, 0))
        machine.write_region("secondary", image(rom_kb, 7))
        machine.write_region("diag", b"\xff" * machine.rom_size)
        put(machine, "new.rom", image(rom_kb, 1))
        # As a run writes it, so that a run that changes nothing of it
        # leaves it as it is.
        put(machine, "state", b"selected = primary\ndiag_in = 0\ndmi_machine_type = \n"
            b"dmi_box_serial = \ndmi_asset_tag = \ndmi_unique_id = \n")
        return machine

    def reference(self, rom_kb=2048):
        """The update run to its end on a machine of its own: the output and
        the directory afterwards."""
        machine = self.update_machine(rom_kb)
        before = snapshot(machine)
        result = self.run_program(machine, self.update_args())
        self.assertEqual((result.code, result.stderr), (0, ""), result)
        return result, before, snapshot(machine)

    def update_args(self):
        return ["/i:new.rom"]

    def tmpfs(self, size_kb):
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        root = tempfile.mkdtemp(prefix="ktqi-tmpfs-")
        self.addCleanup(os.rmdir, root)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk" % size_kb, "ktqi-test", root],
                       check=True)
        self.addCleanup(subprocess.run, ["umount", root], check=True)
        return root


@unittest.skipIf(RUNNER == "efi", "a boot per kill point; efirun's cases are below")
class KilledRuns(MachineDirTestCase):

    def test_killed_at_any_point_leaves_before_or_after(self):
        """SIGKILL to the runner at random points of a long update, also
        right when the program's output ends (the runner then saves): the
        directory, as the next run loads it, is the one before or the one
        after, and that run works."""
        result, before, after = self.reference()
        total = len(result.stdout.encode())
        rng = random.Random(8)
        points = sorted(rng.randrange(total) for _ in range(5)) + [total]
        for point in points:
            with self.subTest(point=point):
                machine = self.update_machine()
                process = start(machine, self.update_args())
                read_until(process, point)
                process.kill()
                process.wait()
                process.stdout.close()
                process.stderr.close()
                wait_until_gone(processes_in(machine.path))
                left = snapshot(machine)
                if ".ktqi-commit" not in left:
                    # Without a commit, what is there is already the state.
                    self.assertIn(visible(left), (visible(before), visible(after)))
                check = self.run_program(machine, ["/s:check.rom"])
                self.assertEqual((check.code, check.stderr), (0, ""), check)
                loaded = snapshot(machine)
                self.assertIn(machine_state(loaded),
                              (machine_state(before), machine_state(after)))
                self.assertEqual(loaded["check.rom"], loaded["primary.rom"])
                self.assertEqual([], [n for n in loaded if n.startswith(".ktqi-")])

    def test_stop_signal_ends_the_run_unsaved(self):
        """SIGHUP, SIGINT, SIGQUIT or SIGTERM to the runner while the
        program runs: the program ends, the runner exits with 128 + N and
        one line, and the directory holds exactly what it held before."""
        result, before, _ = self.reference()
        rng = random.Random(3)
        for name, number in STOP_SIGNALS:
            for point in sorted(rng.randrange(len(result.stdout) - PIPE_SLACK)
                                for _ in range(3)):
                with self.subTest(signal=name, point=point):
                    machine = self.update_machine()
                    process = start(machine, self.update_args())
                    read_until(process, max(point, 1))
                    process.send_signal(number)
                    _, stderr = process.communicate(timeout=TIMEOUT_SECONDS)
                    self.assertEqual(process.returncode, 128 + number)
                    self.assertEqual(stderr.decode(),
                                     "%s: stopped by %s; the program was ended and the "
                                     "machine directory is left as it was\n" % (NAME, name))
                    self.assertEqual([], processes_in(machine.path))
                    self.assertEqual(snapshot(machine), before)

    @unittest.skipUnless(RUNNER == "vpc", "only vpc starts the program apart from the machine")
    def test_stop_signal_before_the_program_starts(self):
        """SIGTERM while vpc holds the directory and has not yet started the
        program (vpc is held still there with SIGSTOP, then continued): the
        program never runs, and vpc ends at once as for a stop signal."""
        for _ in range(20):
            # Large regions keep vpc loading long enough to catch it there.
            machine = self.update_machine(8192)
            before = snapshot(machine)
            process = start(machine, self.update_args())
            # A failed check must not leave vpc stopped.
            self.addCleanup(process.kill)
            while not holds_flock(process.pid, machine.path):
                self.assertIsNone(process.poll(), "vpc ended before it took the lock")
            process.send_signal(signal.SIGSTOP)
            wait_stopped(process.pid)
            if children(process.pid):
                # Too late: the program has started. Try again.
                process.kill()
                process.communicate(timeout=TIMEOUT_SECONDS)
                wait_until_gone(processes_in(machine.path))
                continue
            process.send_signal(signal.SIGTERM)
            process.send_signal(signal.SIGCONT)
            result = finish(process)
            self.assertRun(result, 128 + signal.SIGTERM, "",
                           "vpc: stopped by SIGTERM; the program was ended and the machine "
                           "directory is left as it was\n")
            self.assertEqual([], processes_in(machine.path))
            self.assertEqual(snapshot(machine), before)
            return
        self.fail("vpc started the program every time before it could be held still")


@unittest.skipIf(RUNNER == "efi", "waiting costs a second boot")
class TwoRuns(MachineDirTestCase):

    def test_second_run_is_refused_or_waits(self):
        """While one run holds the directory (its program blocked on a full
        output pipe) a second is refused at once, naming the directory; with
        the wait option it runs after the first, on what the first saved."""
        _, _, after = self.reference()
        machine = self.update_machine()
        first = start(machine, self.update_args())
        self.assertTrue(read_until(first, 1), "the first run printed nothing")

        refused = self.run_program(machine, ["/s:second.rom"])
        self.assertRun(refused, FAILURE, "", "%s: %s: the machine directory is in use by "
                       "another run\n" % (NAME, machine.path))
        self.assertFalse(machine.has_file("second.rom"))

        waiting = start(machine, ["/s:second.rom"], wait=True)
        self.assertIsNone(waiting.poll(), "the waiting run cannot have finished")
        self.assertEqual(finish(first).code, 0)
        self.assertEqual(finish(waiting).code, 0)
        loaded = snapshot(machine)
        self.assertEqual(loaded["second.rom"], after["new.rom"])
        self.assertEqual(loaded["primary.rom"], after["primary.rom"])


class FailedSaves(MachineDirTestCase):

    def test_full_disk_and_read_only_directory(self):
        """The program's update succeeds, the save cannot: the runner ends
        with its own failure code and a line that names the file, the error
        and the program's status, and the directory keeps what it held. On
        the full disk the next run works."""
        rom_kb = 512
        full = self.update_machine(rom_kb, os.path.join(self.tmpfs(2 * 1024 + 256), "m"))
        full_before = snapshot(full)
        read_only = self.update_machine(rom_kb, os.path.join(self.tmpfs(4 * 1024), "m"))
        read_only_before = snapshot(read_only)
        subprocess.run(["mount", "-o", "remount,ro", os.path.dirname(read_only.path)],
                       check=True)
        normal = self.update_machine(rom_kb)
        results = self.run_batch([(m, self.update_args(), None)
                                  for m in (full, read_only, normal)])
        self.assertEqual((results[2].code, results[2].stderr), (0, ""), results[2])
        ending = "; the directory is left as it was (the program exited with 0)\n"
        for machine, result, before, error in (
                (full, results[0], full_before, "No space left on device"),
                (read_only, results[1], read_only_before, "Read-only file system")):
            with self.subTest(error=error):
                self.assertRun(result, FAILURE, results[2].stdout,
                               "%s: cannot save the machine: %s/primary.rom: %s%s"
                               % (NAME, machine.path, error, ending))
                self.assertEqual(snapshot(machine), before)

        dmi = self.run_program(full, ["/m"])
        self.assertEqual((dmi.code, dmi.stderr), (0, ""), dmi)
        self.assertEqual(machine_state(snapshot(full)), machine_state(full_before))


class LeftOverSaves(MachineDirTestCase):

    def test_next_run_completes_or_discards_a_killed_save(self):
        """What a save killed after its commit or before it leaves (the
        files of machinedir.h's protocol, set up by hand): the next run
        finds the state after the save or the one before it, and nothing of
        the protocol's files stays."""
        rom_kb = 512
        new_image = image(rom_kb, 1)
        committed = self.update_machine(rom_kb)
        os.rename(os.path.join(committed.path, "state"),
                  os.path.join(committed.path, ".ktqi-save.1"))
        put(committed, "state", b"selected = secondary\n")
        put(committed, ".ktqi-save.0", new_image)
        put(committed, ".ktqi-commit", b"primary.rom\nstate\n")
        uncommitted = self.update_machine(rom_kb)
        old_image = uncommitted.region("primary")
        put(uncommitted, ".ktqi-save.0", new_image)
        put(uncommitted, ".ktqi-save.list", b"primary.rom\n")
        results = self.run_batch([(committed, ["/s:check.rom"], None),
                                  (uncommitted, ["/s:check.rom"], None)])
        for machine, result, expected in ((committed, results[0], new_image),
                                          (uncommitted, results[1], old_image)):
            with self.subTest(machine=machine):
                self.assertEqual((result.code, result.stderr), (0, ""), result)
                self.assertEqual(machine.file("check.rom"), expected)
                self.assertEqual(machine.region("primary"), expected)
                self.assertEqual(machine.state().get("selected"), "primary")
                self.assertEqual([], [n for n in os.listdir(machine.path)
                                      if n.startswith(".ktqi-")])


class WrittenBack(MachineDirTestCase):

    def test_a_run_writes_back_only_what_it_changed(self):
        """An erased region without a file keeps having none (a read-only run
        leaves a captured directory as it found it), and a region file the
        run did not change is left alone; what the run changed is written."""
        rom = image(512, 0)
        # (arguments, regions present before, regions with a file after,
        # regions whose file is written anew)
        cases = [
            (["/s:saved.rom"], {"primary"}, {"primary"}, set()),
            (["/s:saved.rom"], {"primary", "secondary"}, {"primary", "secondary"}, set()),
            (["/2"], {"primary"}, {"primary", "secondary"}, {"secondary"}),
            (["/i:new.rom"], {"primary", "secondary"}, {"primary", "secondary"}, {"primary"}),
        ]
        machines = []
        for args, present, _, _ in cases:
            machine = self.machine(conf=[("rom_kb", 512)],
                                   files={"new.rom": image(512, 1)},
                                   **{name: rom for name in present})
            machines.append((machine, {name: os.stat(os.path.join(
                machine.path, machine.REGION_FILES[name])).st_ino for name in present}))
        results = self.run_batch([(m, args, None) for (m, _), (args, *_) in
                                  zip(machines, cases)])
        for (machine, inodes), (args, present, after, written), result in \
                zip(machines, cases, results):
            with self.subTest(args=args, present=sorted(present)):
                self.assertEqual((result.code, result.stderr), (0, ""), result)
                regions = {name for name, file in machine.REGION_FILES.items()
                           if machine.has_file(file)}
                self.assertEqual(regions, after)
                kept = {name for name, inode in inodes.items() if os.stat(os.path.join(
                    machine.path, machine.REGION_FILES[name])).st_ino == inode}
                self.assertEqual(kept, present - written)


@unittest.skipIf(RUNNER != "efi", "for efirun; the other runners have their own cases above")
class EfirunStops(MachineDirTestCase):

    def test_second_run_refused_and_stop_signal(self):
        """While one efirun holds the directory a second is refused at once;
        SIGTERM to the first stops QEMU, saves nothing and ends it with 143."""
        machine = self.update_machine(512)
        before = snapshot(machine)
        first = start(machine, self.update_args())
        qemu = wait_for_qemu(first)
        refused = self.run_program(machine, ["/s:second.rom"])
        self.assertRun(refused, FAILURE, "", "efirun: %s: the machine directory is in use "
                       "by another run\n" % machine.path)
        first.send_signal(signal.SIGTERM)
        result = finish(first)
        self.assertRun(result, 128 + signal.SIGTERM, "",
                       "efirun: stopped by SIGTERM; QEMU was ended and the machine "
                       "directories of its runs are left as they were\n")
        wait_until_gone([qemu])
        self.assertEqual(snapshot(machine), before)

    def test_stop_signal_during_the_save_changes_nothing(self):
        """Once the boot has ended the save runs to its end and the run's
        own result stands, as in the other runners: SIGTERM arrives at
        efirun's first fsync (strace delivers it there)."""
        machine = self.update_machine(512)
        os.symlink("nowhere.rom", os.path.join(machine.path, "gone.rom"))
        command = (["strace", "-o", os.devnull, "-e", "trace=fsync",
                    "-e", "inject=fsync:signal=SIGTERM:when=1",
                    os.path.join(bin_dir(), "efirun"), "--machine", machine.path,
                    "--", "ktqiefi"] + self.update_args())
        completed = subprocess.run(command, cwd=machine.path, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   timeout=TIMEOUT_SECONDS)
        self.assertEqual((completed.returncode, completed.stderr), (0, b""), completed)
        self.assertEqual(machine.region("primary"), image(512, 1))

    def kill_qemu_at(self, reached, attempts=5):
        """Runs the update on a 4 MB machine and kills QEMU once its guest
        reached a point: reached(events) holds on the guest's events so far
        and still holds once QEMU is stopped there. Returns the machine,
        what it held before and efirun's result."""
        for _ in range(attempts):
            machine = self.update_machine(4096)
            before = snapshot(machine)
            process = start(machine, self.update_args())
            qemu = wait_for_qemu(process)
            with open("/proc/%d/cmdline" % qemu, "rb") as cmdline:
                debug = re.search(rb"path=([^\0,]*debug\.log)", cmdline.read()).group(1)

            def events():
                try:
                    with open(debug, "rb") as log:
                        lines = log.read().decode().split("\n")[:-1]
                except FileNotFoundError:
                    return []  # the run ended and efirun removed its boot
                return [line for line in lines
                        if line.startswith("KTQI-") and line.split()[1:2] == ["0"]]

            os.kill(qemu, signal.SIGCONT)
            while process.poll() is None and not reached(events()):
                time.sleep(0.0005)
            os.kill(qemu, signal.SIGSTOP)
            held = process.poll() is None
            if held:
                wait_stopped(qemu)
                held = reached(events())
            os.kill(qemu, signal.SIGKILL if held else signal.SIGCONT)
            result = finish(process)
            if held:
                return machine, before, result
        self.skipTest("the guest never stayed at the point for the kill")

    def test_qemu_killed_during_the_save(self):
        """QEMU killed while the driver writes the updated copy back: the
        run failed, and the directory keeps what it held before."""
        machine, before, result = self.kill_qemu_at(
            lambda events: bool(events) and events[-1] == "KTQI-SAVING 0")
        self.assertEqual(result.code, 124, result)
        self.assertIn("efirun: the boot ended before the run finished", result.stderr)
        self.assertEqual(snapshot(machine), before)

    def test_qemu_killed_after_the_last_save(self):
        """QEMU killed once the program ended and its copy was saved: the run
        stands with the program's own status, and the directory holds the
        update."""
        machine, _, result = self.kill_qemu_at(
            lambda events: bool(events) and events[-1].startswith("KTQI-END 0 "))
        self.assertEqual((result.code, result.stderr), (0, ""), result)
        self.assertEqual(machine.region("primary"), image(4096, 1))
        self.assertEqual(machine.log()[-1]["cmd"], 0x24)

    def test_links_among_the_machine_files(self):
        """A region that is a link is refused before any boot, as the other
        runners' loads refuse it; a link that leads nowhere among the
        program's own files is a file it cannot open."""
        machine = self.update_machine(512)
        os.symlink("nowhere.rom", os.path.join(machine.path, "gone.rom"))
        result = self.run_program(machine, ["/i:gone.rom"])
        self.assertEqual(result.code, 48, result)
        self.assertTrue(result.stdout.endswith(harness.cannot_open("gone.rom")),
                        result)
        linked = self.update_machine(512)
        os.rename(os.path.join(linked.path, "secondary.rom"),
                  os.path.join(linked.path, "second.rom"))
        os.symlink("second.rom", os.path.join(linked.path, "secondary.rom"))
        before = snapshot(linked)
        self.assertRun(self.run_program(linked, ["/s:x.rom"]), FAILURE, "",
                       "efirun: %s/secondary.rom: Too many levels of symbolic links\n"
                       % linked.path)
        self.assertEqual(snapshot(linked), before)

    def test_killed_efirun_takes_qemu_along(self):
        """A killed efirun leaves its directory as it was and takes its QEMU
        along; the boot's files it leaves on the host go at the next
        efirun's start."""
        machine = self.update_machine(512)
        before = snapshot(machine)
        process = start(machine, self.update_args())
        qemu = wait_for_qemu(process)
        with open("/proc/%d/cmdline" % qemu, "rb") as cmdline:
            work = os.path.dirname(re.search(rb"path=([^\0,]*debug\.log)",
                                             cmdline.read()).group(1).decode())
        process.kill()
        process.communicate(timeout=TIMEOUT_SECONDS)
        wait_until_gone([qemu])
        self.assertEqual(snapshot(machine), before)
        self.assertEqual(finish(start(self.update_machine(512), ["/q"])).code, 0)
        self.assertFalse(os.path.exists(work))


if __name__ == "__main__":
    unittest.main()
