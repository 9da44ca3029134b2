"""linuxrun itself: how a program's end, a reset in each form of the write,
a machine directory in use and a stop signal show, on the kernel that
Debian ships. vpcprobe writes to ports, so it runs only in the guest."""

import fcntl
import os
import signal
import subprocess
import time

import harness
from harness import LINUXRUN_RESET
from harness.result import bin_dir, descendants, run_process
from harness.runners import linuxrun

harness.only_runners("linuxrun")

FAILURE = 125


def probe():
    return os.path.join(bin_dir(), "vpcprobe")


def command(machine, args):
    return [linuxrun.linuxrun(), "--machine", machine.path, "--", linuxrun.program()] + args


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
            return cmdline.read().decode(errors="replace").split("\0")
    except OSError:
        return []


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_until(condition, what):
    deadline = time.monotonic() + linuxrun.TIMEOUT_SECONDS
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(what)
        time.sleep(0.01)


class EndOfRun(harness.MachineTestCase):

    def test_program_endings(self):
        """(probe arguments, linuxrun's status, linuxrun's line)."""
        cases = [
            (["crash"], 128 + 11, "linuxrun: the program was killed by signal 11 "
                                  "(Segmentation fault)\n"),
            (["abort"], 128 + 6, "linuxrun: the program was killed by signal 6 (Aborted)\n"),
        ]
        for args, code, stderr in cases:
            with self.subTest(args=args):
                self.assertRun(linuxrun.run(self.machine(), args, target=probe()),
                               code, "", stderr)

    def test_every_form_of_the_reset_write(self):
        """The reset reaches the machine through the keyboard controller's
        port whatever the instruction's form, and ends the run there."""
        for form in ("dx", "dx66", "imm", "imm66"):
            with self.subTest(form=form):
                machine = self.machine()
                result = linuxrun.run(machine, ["reset", form], target=probe())
                self.assertRun(result, 0, "", LINUXRUN_RESET)
                self.assertEqual([(e["name"], e["port"]) for e in machine.log()],
                                 [("reset", 0x64)])

    def test_host_faults_are_refused(self):
        machine = self.machine(conf=[("host_fault", "MemAlloc 1")])
        result = self.run_program(machine, ["/m"])
        self.assertEqual((result.code, result.stdout), (FAILURE, ""), result)
        self.assertIn("host_fault", result.stderr)


class MachineDirectory(harness.MachineTestCase):

    def test_a_directory_in_use_is_refused(self):
        machine = self.valid_machine()
        fd = os.open(machine.path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            result = run_process(command(machine, ["/m"]), machine.path)
        finally:
            os.close(fd)
        self.assertRun(result, FAILURE, "", "linuxrun: %s: the machine directory is in use "
                       "by another run\n" % machine.path)

    def test_a_stop_signal_ends_qemu_and_leaves_the_directory(self):
        machine = self.valid_machine()
        before = {name: machine.file(name) for name in os.listdir(machine.path)}
        process = subprocess.Popen(command(machine, ["/i:primary.rom", "/x"]),
                                   cwd=machine.path, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Any moment will do: before the boot, during it or during the run.
        time.sleep(2)
        process.send_signal(signal.SIGTERM)
        stdout, stderr = process.communicate(timeout=linuxrun.TIMEOUT_SECONDS)
        self.assertEqual(process.returncode, 128 + signal.SIGTERM)
        self.assertEqual(stderr.decode(), "linuxrun: stopped by SIGTERM; QEMU was ended and "
                         "the machine directories of its runs are left as they were\n")
        self.assertEqual({name: machine.file(name) for name in os.listdir(machine.path)},
                         before)

    def test_a_killed_linuxrun_takes_its_boot_along(self):
        """SIGKILL gives linuxrun no chance to clean up: its server, QEMU and
        their mount end with it, and the work directory it leaves goes at
        the next linuxrun's start."""
        machine = self.valid_machine()
        before = {name: machine.file(name) for name in os.listdir(machine.path)}
        process = subprocess.Popen(command(machine, ["/i:primary.rom", "/x"]),
                                   cwd=machine.path, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        boot = []

        def qemu_runs():
            boot[:] = descendants(process.pid)
            return any(command_line(pid)[:1] in (["qemu-system-x86_64"], ["qemu-system-i386"])
                       for pid in boot) or process.poll() is not None

        wait_until(qemu_runs, "linuxrun never started QEMU")
        (work,) = {words[1] for words in map(command_line, boot)
                   if words[:1] and words[0].endswith("linuxrun-portd") and
                   words[1:2] != ["--serve"]}
        os.kill(process.pid, signal.SIGKILL)
        process.wait()
        wait_until(lambda: not any(map(alive, boot)), "the boot outlived linuxrun")
        self.assertTrue(os.path.isdir(work))
        self.assertEqual({name: machine.file(name) for name in os.listdir(machine.path)},
                         before)
        other = self.valid_machine()
        result = run_process(command(other, ["/q"]), other.path)
        self.assertEqual(result.code, 0, result)
        self.assertFalse(os.path.exists(work))


if __name__ == "__main__":
    import unittest
    unittest.main()
