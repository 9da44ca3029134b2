"""The runners' one sandbox through sandboxrun, as efirun starts QEMU in
it: a plain program runs with no capability as a user of its own, with its
caller's signals, temporary directories of its own and the directories lent
to it wherever they lie, and sandboxrun ends as the program did."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness
from harness.result import bin_dir

harness.only_runners("sim")

FAILURE = 125
TIMEOUT_SECONDS = 60


def sandboxrun(args, cwd, **kwargs):
    return subprocess.run([os.path.join(bin_dir(), "sandboxrun")] + args, cwd=cwd,
                          stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=TIMEOUT_SECONDS, **kwargs)


def fields(text):
    return dict(line.split(":", 1) for line in text.decode().splitlines() if ":" in line)


class Sandboxrun(unittest.TestCase):
    def directory(self, parent="/tmp", prefix="ktqi-sandbox "):
        path = tempfile.mkdtemp(prefix=prefix, dir=parent)
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def test_the_program_runs_with_nothing(self):
        work = self.directory()
        run = sandboxrun(["--lend", work, "--", "cat", "/proc/self/status"], work)
        self.assertEqual((run.returncode, run.stderr), (0, b""), run)
        status = fields(run.stdout)
        for key in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
            self.assertEqual(int(status[key], 16), 0, key)
        self.assertEqual(status["NoNewPrivs"].strip(), "1")
        self.assertEqual(status["Seccomp"].strip(), "2")
        run = sandboxrun(["--lend", work, "--", "cat", "/proc/self/uid_map"], work)
        inside, outside, count = run.stdout.split()
        self.assertEqual((inside, count), (b"0", b"1"))
        if os.getuid() == 0:
            self.assertGreaterEqual(int(outside), 0x7F000000)

    def test_the_program_has_the_callers_signals(self):
        work = self.directory()

        def caller():
            for number in (signal.SIGPIPE, signal.SIGXFSZ):
                signal.signal(number, signal.SIG_DFL)
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_SETMASK, {signal.SIGUSR1})

        run = sandboxrun(["--lend", work, "--", "cat", "/proc/self/status"], work,
                         preexec_fn=caller, restore_signals=False)
        self.assertEqual((run.returncode, run.stderr), (0, b""), run)
        status = fields(run.stdout)
        self.assertEqual(int(status["SigBlk"], 16), 1 << (signal.SIGUSR1 - 1))
        self.assertEqual(int(status["SigIgn"], 16), 1 << (signal.SIGHUP - 1))

    def test_lent_directories_wherever_they_lie(self):
        """Lent under /tmp, /var/tmp or /dev/shm, with blanks, behind a
        link: the program writes there and the files are the caller's;
        the rest of those directories is not the program's to see, and what
        it leaves there goes with it."""
        base = self.directory()
        os.symlink(self.directory("/var/tmp"), os.path.join(base, "a link"))
        lent = [self.directory("/tmp"), self.directory("/var/tmp"),
                self.directory("/dev/shm"), os.path.join(base, "a link")]
        outside = os.path.join(self.directory("/tmp"), "host's")
        with open(outside, "w") as file:
            file.write("host\n")
        left = ["%s/ktqi-sandbox-left-%d" % (place, os.getpid())
                for place in ("/tmp", "/var/tmp", "/dev/shm")]
        script = "".join('echo made > "%s/made" && ' % path for path in lent)
        script += "".join('echo left > "%s" && ' % path for path in left)
        script += 'test ! -e "%s"' % outside
        args = []
        for path in lent:
            args += ["--lend", path]
        run = sandboxrun(args + ["--cwd", lent[-1], "--", "sh", "-c", script], "/")
        self.assertEqual((run.returncode, run.stderr), (0, b""), run)
        for path in lent:
            info = os.stat(os.path.join(path, "made"))
            self.assertEqual((info.st_uid, info.st_gid), (os.getuid(), os.getgid()), path)
        for path in left:
            self.assertFalse(os.path.exists(path), path)

    def test_sandboxrun_ends_as_the_program_did(self):
        work = self.directory()
        cases = [(["sh", "-c", "exit 3"], 3), (["sh", "-c", "kill -TERM $$"], -signal.SIGTERM),
                 (["sh", "-c", "kill -KILL $$"], -signal.SIGKILL)]
        for program, code in cases:
            with self.subTest(program=program):
                run = sandboxrun(["--lend", work, "--"] + program, work)
                self.assertEqual((run.returncode, run.stderr), (code, b""), run)

    def test_a_stop_signal_reaches_the_program(self):
        work = self.directory()
        process = subprocess.Popen(
            [os.path.join(bin_dir(), "sandboxrun"), "--lend", work, "--", "sh", "-c",
             "echo ready; exec cat"], cwd=work, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(process.stdout.readline(), b"ready\n")
        # The shell catches an interrupt while it runs a -c command, and
        # one caught just before its exec would be lost: the signal goes
        # to cat.
        with open("/proc/%d/task/%d/children" % (process.pid, process.pid)) as children:
            program, = children.read().split()
        while True:
            with open("/proc/%s/comm" % program) as comm:
                if comm.read() == "cat\n":
                    break
            time.sleep(0.01)
        process.send_signal(signal.SIGINT)
        # Standard input stays open until the end: at its end cat would
        # exit by itself, before the interrupt that sandboxrun passes on.
        process.wait(timeout=TIMEOUT_SECONDS)
        _, stderr = process.communicate()
        self.assertEqual((process.returncode, stderr), (-signal.SIGINT, b""))

    def test_a_step_that_fails_fails_the_start(self):
        work = self.directory()
        cases = [(["--lend", os.path.join(work, "missing")],
                  "sandboxrun: cannot find %s/missing: No such file or directory\n" % work),
                 (["--cwd", os.path.join(work, "missing")],
                  "sandboxrun: cannot enter %s/missing: No such file or directory\n" % work)]
        for args, message in cases:
            with self.subTest(args=args):
                run = sandboxrun(args + ["--", "true"], "/")
                self.assertEqual((run.returncode, run.stdout, run.stderr.decode()),
                                 (FAILURE, b"", message))


if __name__ == "__main__":
    unittest.main()
