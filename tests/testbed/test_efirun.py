"""The EFI test machine itself: one boot serving a batch whose runs reset
the machine, refuse their machine directory or follow each other on the
same directory, and console output that the shell and the terminal must
pass on unchanged."""

import concurrent.futures
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

from harness import (Machine, MachineTestCase, banner, cannot_open, flash_read_progress,
                     make_image, machine_type_is, machine_type_set, only_runners, prompt)
from harness.result import TIMEOUT_SECONDS, bin_dir
from harness.runners.efi import qemu_processes

only_runners("efi")

OPEN, READ, CLOSE, DMI, RESET = 0x20, 0x21, 0x24, 0x28, 0xFE


def wait_until(condition, what):
    deadline = time.monotonic() + TIMEOUT_SECONDS
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(what)
        time.sleep(0.01)


def serving_qemu(efirun):
    """The pid of the serving boot's QEMU, stopped, and its exchange disk."""
    found = []

    def started():
        try:
            for pid in qemu_processes(efirun.pid):
                with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
                    words = cmdline.read().decode().split("\0")
                os.kill(pid, signal.SIGSTOP)
                found.append((pid, re.search(r"file=([^,]*exchange\.img),",
                                             " ".join(words)).group(1)))
                return True
        except OSError:
            pass
        return efirun.poll() is not None

    wait_until(started, "efirun never started QEMU")
    if not found:
        raise AssertionError("efirun ended before its boot")
    return found[0]


def harness_machine(path):
    """A machine with a valid primary image at path."""
    return Machine(path, primary=make_image())


def exchange_kind(path):
    with open(path, "rb") as disk:
        return struct.unpack_from("<I", disk.read(12), 8)[0]


class EfiTestMachine(MachineTestCase):

    def test_runs_after_a_reset_and_a_refused_machine(self):
        """A reset ends its run where it happens and costs the batch a new
        boot; a refused machine.conf names the file and the line; neither
        disturbs the runs around it."""
        image = make_image()
        machines = [
            self.machine(conf=[("dmi_machine_type", "FIRST")], primary=image),
            self.machine(conf=[("dmi_machine_type", "SECOND")], primary=image),
            self.machine(conf=[("rom_kb", 512), ("rom_size", 4)], primary=image),
            self.machine(conf=[("dmi_machine_type", "FOURTH")], primary=image),
        ]
        args = [["/m"], ["/m", "/r"], ["/m"], ["/s:out.rom", "/m"]]
        results = self.run_batch([(m, a, None) for m, a in zip(machines, args)])

        self.assertRun(results[0], 0, banner() + machine_type_is("FIRST"))
        self.assertEqual([e["cmd"] for e in machines[0].log()], [OPEN, READ, DMI, CLOSE])

        self.assertRun(results[1], 0, banner() + machine_type_is("SECOND"),
                       "efirun: machine reset\n")
        self.assertEqual([e["cmd"] for e in machines[1].log()], [OPEN, READ, DMI, RESET])

        self.assertRun(results[2], 125, "", "efirun: %s/machine.conf:2: unknown key 'rom_size'\n"
                       % machines[2].path)
        self.assertFalse(machines[2].has_file("commands.log"))
        self.assertFalse(machines[2].has_file("state"))

        self.assertRun(results[3], 0, banner() + flash_read_progress(machines[3]) +
                       machine_type_is("FOURTH"))
        self.assertEqual(machines[3].file("out.rom"), image)
        self.assertEqual(machines[3].log()[-1]["cmd"], CLOSE)

    def test_refused_machine_directories(self):
        """Each message names the file to blame inside the directory, or the
        directory alone; the program never runs and nothing is written."""
        cases = [
            ({"conf": [("rom_kb", 0)]}, ": machine description: rom_kb must be at least 1"),
            ({"conf": [("rom_kb", 128)], "secondary": b"\xff" * 100},
             "/secondary.rom: holds 100 bytes, the ROM has 131072"),
            ({"state": [("rom_kb", 4)]}, "/state:1: "),
            ({"conf": [("smi_port", "0xB2 0xB3")]}, "/machine.conf:1: "),
        ]
        machines = [self.machine(**kwargs) for kwargs, _ in cases]
        results = self.run_batch([(m, ["/m"], None) for m in machines])
        for machine, (kwargs, message), result in zip(machines, cases, results):
            with self.subTest(message=message):
                self.assertEqual((result.code, result.stdout), (125, ""))
                self.assertTrue(result.stderr.startswith(
                    "efirun: " + machine.path + message), result)
                self.assertEqual(result.stderr.count("\n"), 1, result)
                self.assertFalse(machine.has_file("commands.log"))

    def test_runs_on_one_directory_follow_each_other(self):
        """The second run reads what the first one set, and finds the file
        the first one saved."""
        machine = self.machine(primary=make_image())
        results = self.run_batch([(machine, ["/m:NEW-TYPE", "/s:first.rom"], None),
                                  (machine, ["/m", "/i:first.rom"], None)])
        self.assertEqual(results[0].code, 0, results[0])
        self.assertTrue(results[0].stdout.endswith(
            machine_type_set("NEW-TYPE")), results[0])
        self.assertEqual(results[1].code, 0, results[1])
        self.assertTrue(results[1].stdout.endswith(machine_type_is("NEW-TYPE")),
                        results[1])
        self.assertEqual(machine.state()["dmi_machine_type"], "NEW-TYPE")
        self.assertEqual(machine.region("primary"), machine.file("first.rom"))

    def test_arguments_and_long_lines_reach_the_console_unchanged(self):
        """Characters the shell treats specially pass through to the
        program, and a line longer than the console is as wide comes back
        without a break."""
        name = "missing-" + "n" * 110 + ".rom"
        values = ["a b", "x%y%", "h#a", "c^d", "<>|", "semi;colon", "  two  blanks "]
        items = [(self.machine(primary=make_image()), ["/i:" + name], None)]
        items += [(self.machine(primary=make_image()), ["/m:" + v], None) for v in values]
        results = self.run_batch(items)
        self.assertRun(results[0], 48, banner() + cannot_open(name))
        for value, result in zip(values, results[1:]):
            with self.subTest(value=value):
                self.assertRun(result, 0,
                               banner() + machine_type_set(value))

    def test_output_that_looks_like_the_guests_events_is_output(self):
        """What happens in a run reaches efirun apart from what the program
        prints: a program that prints the words of a failed save or a
        refusal gets its own result."""
        values = ["KTQIMARK SAVE-FAILED", "KTQIMARK REFUSED", "KTQI-RESET 0"]
        machines = [self.machine(primary=make_image()) for _ in values]
        results = self.run_batch([(m, ["/m:" + v], None) for m, v in zip(machines, values)])
        for value, machine, result in zip(values, machines, results):
            with self.subTest(value=value):
                self.assertRun(result, 0, banner() + machine_type_set(value))
                self.assertEqual(machine.state()["dmi_machine_type"], value)

    def test_any_byte_of_input_answers_a_key_wait(self):
        """The serial console drops or holds back some bytes; each one of
        the run's input still answers one wait."""
        image = make_image(128, seed=4)
        items = []
        for key in [b"\x00", b"\x1b", b"\n", b"\x7f", b"\xff", b"k"]:
            machine = self.machine(conf=[("rom_kb", 128)], primary=make_image(128),
                                   files={"IMG.001": image[:65536], "IMG.002": image[65536:]})
            items.append((machine, ["/i:IMG.001"], key))
        for (machine, _, key), result in zip(items, self.run_batch(items)):
            with self.subTest(key=key):
                self.assertEqual(result.code, 0, result)
                self.assertEqual(result.stdout.count(prompt(2)), 1)
                self.assertEqual(machine.region("primary"), image)

    def test_an_argument_the_shell_cannot_pass(self):
        machine = self.machine(primary=make_image())
        result = self.run_program(machine, ['/m:a"b'])
        self.assertEqual(result.code, 124)
        self.assertIn("cannot pass", result.stderr)
        self.assertFalse(machine.has_file("commands.log"))

    def test_command_line_form(self):
        """efirun as a user types it: the program's output on stdout, its
        exit status as efirun's."""
        machine = self.machine(primary=make_image())
        completed = subprocess.run(
            [os.path.join(bin_dir(), "efirun"), "--machine", machine.path, "--",
             "ktqiefi", "/m:CLI", "/q"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((completed.returncode, completed.stdout, completed.stderr),
                         (0, b"", b""))
        self.assertEqual(machine.state()["dmi_machine_type"], "CLI")

    def test_tools_machine_and_working_directory_anywhere(self):
        """The tools, the kept boot beside them, the machine directory and
        the working directory under /tmp or /var/tmp, with blanks in their
        names and a link on the way, the machine named whole or from the
        working directory."""
        cache, copy = self.copy_of_the_kept_boot()
        cases = []
        for root in ("/tmp", "/var/tmp"):
            for relative in (False, True):
                top = tempfile.mkdtemp(prefix="ktqi paths ", dir=root)
                self.addCleanup(shutil.rmtree, top, True)
                real = os.path.join(top, "real dir")
                tools = os.path.join(real, "build tree", "bin")
                os.makedirs(tools)
                for name in ("efirun", "efirun_qemu.py", "efirun_exchange.py", "efirun_image.py",
                             "efirun_kept.py", "efirun_runs.py", "machinedir.py", "workdir.py",
                             "efisandbox", "ktqiefi.efi", "ktqifw.efi", "ktqifwctl.efi"):
                    shutil.copy(os.path.join(bin_dir(), name), tools)
                open(os.path.join(real, "build tree", "CMakeCache.txt"), "w").close()
                os.makedirs(os.path.join(real, "build tree", "efirun-boot"), 0o700)
                subprocess.run(["cp", "-r", "--sparse=always", os.path.join(cache, copy),
                                os.path.join(real, "build tree", "efirun-boot")], check=True)
                link = os.path.join(top, "a link")
                os.symlink("real dir", link)
                os.makedirs(os.path.join(real, "work dir"))
                machine = harness_machine(os.path.join(real, "machine dir"))
                name = "../machine dir" if relative else os.path.join(link, "machine dir")
                cases.append((root, relative, link, machine, name))

        def run(case):
            _, _, link, _, name = case
            env = {key: value for key, value in os.environ.items()
                   if key not in ("KTQI_BIN_DIR", "KTQI_EFIRUN_CACHE")}
            return subprocess.run(
                [os.path.join(link, "build tree", "bin", "efirun"), "--machine", name, "--",
                 "ktqiefi", "/s:saved copy.rom", "/m:ANYWHERE", "/q"],
                cwd=os.path.join(link, "work dir"), env=env, stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            runs = list(pool.map(run, cases))
        for (root, relative, link, machine, _), completed in zip(cases, runs):
            with self.subTest(root=root, relative=relative):
                self.assertEqual((completed.returncode, completed.stdout, completed.stderr),
                                 (0, b"", b""))
                self.assertEqual(machine.file("saved copy.rom"), machine.region("primary"))
                self.assertEqual(machine.state()["dmi_machine_type"], "ANYWHERE")
                self.assertEqual(os.listdir(os.path.join(link, "build tree", "efirun-boot")),
                                 [copy])

    def test_qemu_runs_unprivileged_in_the_sandbox(self):
        """The emulator runs as a user other than root with no capability,
        cannot gain any, has no default devices, and has a /tmp of its own;
        the run's result is the same."""
        machine = self.machine(primary=make_image())
        efirun = subprocess.Popen([os.path.join(bin_dir(), "efirun"), "--machine",
                                   machine.path, "--", "ktqiefi", "/m:SANDBOXED", "/q"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        self.addCleanup(efirun.wait)
        self.addCleanup(efirun.kill)
        qemu, _ = serving_qemu(efirun)
        with open("/proc/%d/status" % qemu) as status:
            fields = dict(line.split(":", 1) for line in status.read().splitlines())
        with open("/proc/%d/cmdline" % qemu, "rb") as cmdline:
            words = cmdline.read().split(b"\0")
        own_tmp = os.stat("/proc/%d/root/tmp" % qemu)
        os.kill(qemu, signal.SIGCONT)
        stdout, stderr = efirun.communicate(timeout=TIMEOUT_SECONDS)
        self.assertNotIn("0", fields["Uid"].split())
        for name in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
            self.assertEqual(int(fields[name], 16), 0, name)
        self.assertEqual(fields["NoNewPrivs"].strip(), "1")
        self.assertIn(b"-nodefaults", words)
        host_tmp = os.stat("/tmp")
        self.assertNotEqual((own_tmp.st_dev, own_tmp.st_ino), (host_tmp.st_dev, host_tmp.st_ino))
        self.assertEqual((efirun.returncode, stdout, stderr), (0, b"", b""))
        self.assertEqual(machine.state()["dmi_machine_type"], "SANDBOXED")

    def late_batch(self, machines, args):
        """Runs a batch whose guest runs to its end while efirun is stopped,
        so that efirun reads every run's marks only afterwards; the results
        as (code, stdout, stderr)."""
        work = tempfile.mkdtemp(prefix="ktqi-late-")
        self.addCleanup(shutil.rmtree, work, True)
        spec, results = os.path.join(work, "spec.json"), os.path.join(work, "results.json")
        with open(spec, "w") as out:
            json.dump([{"machine": m.path, "args": ["ktqiefi"] + a, "stdin": None,
                        "driver": True} for m, a in zip(machines, args)], out)
        efirun = subprocess.Popen([os.path.join(bin_dir(), "efirun"), "--batch", spec,
                                   "--results", results],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(efirun.wait)
        self.addCleanup(efirun.kill)
        qemu, exchange = serving_qemu(efirun)
        wait_until(lambda: exchange_kind(exchange) == 1, "efirun sent no request")
        efirun.send_signal(signal.SIGSTOP)
        os.kill(qemu, signal.SIGCONT)
        wait_until(lambda: exchange_kind(exchange) == 2, "the boot sent no answer")
        efirun.send_signal(signal.SIGCONT)
        self.assertEqual(efirun.wait(TIMEOUT_SECONDS), 0)
        with open(results) as answer:
            return [(r["code"], r["stdout"], r["stderr"]) for r in json.load(answer)]

    def test_a_refusal_belongs_to_its_run_however_late_efirun_looks(self):
        """The guest runs a whole batch while efirun is stopped: the refused
        run is still the one refused, and the runs beside it keep their
        results and their saves."""
        image = make_image()
        machines = [self.machine(conf=[("rom_size", 4)], primary=image),
                    self.machine(primary=image),
                    self.machine(conf=[("rom_kb", 0)], primary=image)]
        got = self.late_batch(machines, [["/m"], ["/m:LATE"], ["/m"]])
        self.assertEqual(got, [
            (125, "", "efirun: %s/machine.conf:1: unknown key 'rom_size'\n" % machines[0].path),
            (0, banner() + machine_type_set("LATE"), ""),
            (125, "", "efirun: %s: machine description: rom_kb must be at least 1\n"
             % machines[2].path)])
        self.assertEqual(machines[1].state()["dmi_machine_type"], "LATE")
        self.assertFalse(machines[0].has_file("commands.log"))

    def test_a_failed_save_belongs_to_its_run_however_late_efirun_looks(self):
        """The driver cannot write commands.log over a directory that holds
        a file: each run on that machine fails with its own note and leaves
        the directory as it was, and the runs beside them keep their
        results and their saves."""
        image = make_image()
        before, broken, after = [self.machine(primary=image) for _ in range(3)]
        os.makedirs(os.path.join(broken.path, "commands.log"))
        with open(os.path.join(broken.path, "commands.log", "keep"), "wb") as out:
            out.write(b"kept")
        got = self.late_batch([before, broken, broken, after],
                              [["/m:BEFORE"], ["/m:X"], ["/m:Y"], ["/m:AFTER"]])
        failed = ("efirun: the test driver could not write the machine directory back: "
                  "%s/commands.log: cannot be written\n" % broken.path)
        self.assertEqual(got, [(0, banner() + machine_type_set("BEFORE"), ""),
                               (124, banner() + machine_type_set("X"), failed),
                               (124, banner() + machine_type_set("Y"), failed),
                               (0, banner() + machine_type_set("AFTER"), "")])
        self.assertEqual(sorted(os.listdir(broken.path)),
                         ["commands.log", "machine.conf", "primary.rom"])
        self.assertEqual(broken.file("commands.log/keep"), b"kept")
        self.assertEqual(broken.region("primary"), image)
        self.assertEqual(before.state()["dmi_machine_type"], "BEFORE")
        self.assertEqual(after.state()["dmi_machine_type"], "AFTER")

    def test_a_failed_save_before_a_reset(self):
        """A reset does not hide that the driver could not write the machine
        back first: the run fails with its note, and its directory keeps
        what it held."""
        image = make_image()
        broken = self.machine(conf=[("dmi_machine_type", "BROKEN")], primary=image)
        os.makedirs(os.path.join(broken.path, "commands.log"))
        with open(os.path.join(broken.path, "commands.log", "keep"), "wb") as out:
            out.write(b"kept")
        after = self.machine(primary=image)
        results = self.run_batch([(broken, ["/m", "/r"], None), (after, ["/m:AFTER"], None)])
        self.assertRun(results[0], 124, banner() + machine_type_is("BROKEN"),
                       "efirun: the test driver could not write the machine directory back: "
                       "%s/commands.log: cannot be written\n" % broken.path)
        self.assertEqual(sorted(os.listdir(broken.path)),
                         ["commands.log", "machine.conf", "primary.rom"])
        self.assertRun(results[1], 0, banner() + machine_type_set("AFTER"))
        self.assertEqual(after.state()["dmi_machine_type"], "AFTER")

    def test_a_directory_the_exchange_disk_cannot_carry(self):
        """A path too long for an exchange entry gets a boot of its own, in
        which the driver serves the machine as a serving boot does: the
        second run finds what the first one left, and every file comes
        back."""
        machine = self.machine(primary=make_image())
        deep = os.path.join("d" * 140, "f" * 150)
        os.makedirs(os.path.join(machine.path, "d" * 140))
        with open(os.path.join(machine.path, deep), "wb") as out:
            out.write(b"deep")
        results = self.run_batch([(machine, ["/m:DEEP", "/s:out.rom"], None),
                                  (machine, ["/m"], None)])
        self.assertEqual(results[0].code, 0, results[0])
        self.assertTrue(results[0].stdout.endswith(machine_type_set("DEEP")), results[0])
        self.assertRun(results[1], 0, banner() + machine_type_is("DEEP"))
        self.assertEqual(machine.region("primary"), machine.file("out.rom"))
        self.assertEqual(machine.file(deep), b"deep")
        self.assertEqual([e["cmd"] for e in machine.log()], [OPEN, READ, DMI, CLOSE])

    def copy_of_the_kept_boot(self):
        """A cache directory holding a copy of the build tree's kept boot
        (CTest keeps it before the EFI tables run), and the copy's name."""
        kept = os.path.join(os.path.dirname(bin_dir()), "efirun-boot")
        subprocess.run([os.path.join(bin_dir(), "efirun"), "--keep-boot"], check=True,
                       env=dict(os.environ, KTQI_EFIRUN_CACHE=kept))
        cache = tempfile.mkdtemp(prefix="ktqi-kept-")
        self.addCleanup(shutil.rmtree, cache, True)
        subprocess.run(["cp", "-r", "--sparse=always"] +
                       [os.path.join(kept, name) for name in os.listdir(kept)
                        if not name.startswith(".")] + [cache], check=True)
        (copy,) = os.listdir(cache)
        return cache, copy

    def run_with_cache(self, cache):
        """A run that sets the machine type, with the kept boots of cache."""
        machine = self.machine(primary=make_image())
        completed = subprocess.run(
            [os.path.join(bin_dir(), "efirun"), "--machine", machine.path, "--",
             "ktqiefi", "/m:AGAIN", "/q"],
            env=dict(os.environ, KTQI_EFIRUN_CACHE=cache), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return completed, machine

    def assertMachineTypeSet(self, run):
        """The run's result, which no kept boot may change."""
        completed, machine = run
        self.assertEqual((completed.returncode, completed.stdout, completed.stderr),
                         (0, b"", b""))
        self.assertEqual(machine.state()["dmi_machine_type"], "AGAIN")

    def test_a_kept_boot_that_does_not_resume(self):
        """A damaged kept boot is dropped and the firmware boots instead;
        the run's result is the same."""
        cache, copy = self.copy_of_the_kept_boot()
        os.truncate(os.path.join(cache, copy, "state"), 4096)
        self.assertMachineTypeSet(self.run_with_cache(cache))
        self.assertEqual(os.listdir(cache), [])

    def test_a_kept_boot_someone_else_could_write(self):
        """QEMU trusts a kept boot's state: in a directory that another user
        owns or could write, efirun neither resumes nor keeps one, and it
        drops one of whose files that holds; the firmware boots instead and
        the run's result is the same."""
        nobody = 65534
        # (what is weakened, how, whether the kept boot's state is cut
        # short so that a resume would drop it, what stays of it)
        cases = [
            ("", lambda path: os.chmod(path, 0o757), True, True),
            ("", lambda path: os.chmod(path, 0o770), True, True),
            ("", lambda path: os.chown(path, nobody, -1), True, True),
            ("kept", lambda path: os.chmod(path, 0o702), False, False),
            ("kept", lambda path: os.chown(path, nobody, -1), False, False),
            ("kept/state", lambda path: os.chmod(path, 0o620), False, False),
            ("kept/fat.img", lambda path: os.chown(path, nobody, -1), False, False),
        ]
        prepared = []
        for where, weaken, cut, stays in cases:
            cache, copy = self.copy_of_the_kept_boot()
            state = os.path.join(cache, copy, "state")
            if cut:
                os.truncate(state, 4096)
            prepared.append((cache, copy, state, os.path.getsize(state)))
            weaken(os.path.join(cache, where.replace("kept", copy, 1)))

        # Each case boots the firmware; the boots are independent, so they
        # run side by side.
        with concurrent.futures.ThreadPoolExecutor(len(prepared)) as pool:
            runs = list(pool.map(self.run_with_cache, [case[0] for case in prepared]))
        for n, ((where, _, _, stays), (cache, copy, state, size), run) in \
                enumerate(zip(cases, prepared, runs)):
            with self.subTest(case=n, where=where):
                self.assertMachineTypeSet(run)
                self.assertEqual(os.listdir(cache), [copy] if stays else [])
                if stays:
                    self.assertEqual(os.path.getsize(state), size)
        cache = tempfile.mkdtemp(prefix="ktqi-kept-")
        self.addCleanup(shutil.rmtree, cache, True)
        os.chmod(cache, 0o777)
        completed = subprocess.run([os.path.join(bin_dir(), "efirun"), "--keep-boot"],
                                   env=dict(os.environ, KTQI_EFIRUN_CACHE=cache),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((completed.returncode, completed.stdout, completed.stderr),
                         (124, b"", b"efirun: cannot keep a boot in %s\n" % cache.encode()))
        self.assertEqual(os.listdir(cache), [])

    def test_keeping_a_boot_removes_only_older_kept_boots(self):
        """The directory KTQI_EFIRUN_CACHE names may hold other files: they
        stay, and only an older kept boot makes room for the new one."""
        cache = tempfile.mkdtemp(prefix="ktqi-kept-")
        self.addCleanup(shutil.rmtree, cache, True)
        older = os.path.join(cache, "0" * 32)
        os.makedirs(os.path.join(cache, "notes"))
        os.makedirs(older)
        for path in (os.path.join(cache, "notes", "todo.txt"), os.path.join(cache, "a.txt"),
                     os.path.join(older, "state")):
            with open(path, "wb") as out:
                out.write(b"kept")
        completed = subprocess.run([os.path.join(bin_dir(), "efirun"), "--keep-boot"],
                                   env=dict(os.environ, KTQI_EFIRUN_CACHE=cache),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((completed.returncode, completed.stderr), (0, b""))
        (kept,) = set(os.listdir(cache)) - {"a.txt", "notes"}
        self.assertNotEqual(kept, "0" * 32)
        self.assertEqual(sorted(os.listdir(os.path.join(cache, kept))),
                         ["fat.img", "state", "vars.fd"])
        for path in ("a.txt", "notes/todo.txt"):
            with open(os.path.join(cache, path), "rb") as kept:
                self.assertEqual(kept.read(), b"kept")


if __name__ == "__main__":
    unittest.main()
