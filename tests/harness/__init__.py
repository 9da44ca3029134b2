"""End-to-end test harness: machine directories, the runner chosen by
KTQI_RUNNER (sim | vpc | efi | wine | linuxrun, default sim; what a runner provides is
written in harness.runners), and the program's exact texts (harness.texts,
all of them importable from here too)."""

import difflib
import importlib
import os
import shutil
import tempfile
import unittest

from harness.machine import Machine, make_image  # noqa: F401 (re-exported)
from harness.result import Result  # noqa: F401 (re-exported)
from harness.texts import *  # noqa: F401,F403 (re-exported)


def runner_name():
    return os.environ.get("KTQI_RUNNER", "sim")


def runner():
    """The runner module named by KTQI_RUNNER."""
    return importlib.import_module("harness.runners." + runner_name())


def only_runners(*names):
    """Call at a test module's import: a module that only makes sense with
    some runners skips itself under the others. CTest runs a module only
    with the runners tests/CMakeLists.txt names for it, and fails one that
    this refuses."""
    if runner_name() not in names:
        raise unittest.SkipTest("not for the %s runner" % runner_name())


class MachineTestCase(unittest.TestCase):
    """Fresh machine directories per test (safe under ctest -j), and the
    runner chosen for this test run."""

    maxDiff = None

    def setUp(self):
        self.runner = runner()

    def machine(self, **kwargs):
        root = tempfile.mkdtemp(prefix="ktqi-%s-" % self.id().rsplit(".", 1)[-1],
                                dir=self.runner.machine_root())
        if not os.environ.get("KTQI_KEEP_MACHINES"):
            self.addCleanup(shutil.rmtree, root, True)
        return Machine(root, **kwargs)

    def valid_machine(self, conf=None, **kwargs):
        """A machine whose primary region holds a valid image."""
        machine = self.machine(conf=conf, **kwargs)
        machine.write_region("primary", machine.image())
        return machine

    def run_program(self, machine, args, stdin=None):
        return self.runner.run(machine, args, stdin)

    def run_batch(self, items):
        return self.runner.run_batch(items)

    def assertRun(self, result, code, stdout, stderr="", msg=None):
        """Exit code, exact standard output, and nothing unexpected on
        standard error (sanitizer and leak reports land there). A mismatch
        shows only the differing lines of the output."""
        problems = []
        if result.code != code:
            problems.append("exit code %r, expected %r" % (result.code, code))
        for name, actual, expected in (("stdout", result.stdout, stdout),
                                       ("stderr", result.stderr, stderr)):
            if actual != expected:
                problems.append("%s differs:\n%s" % (name, text_diff(expected, actual)))
        if problems:
            self.fail("\n".join(([msg] if msg else []) + problems))


def _lines(text):
    # The progress display rewrites its line with carriage returns; each
    # rewrite is a line of its own here.
    return [line + "\n" for line in
            text.replace("\r", "\\r\r").replace("\n", "\\n\n").splitlines()]


def text_diff(expected, actual):
    return "".join(difflib.unified_diff(_lines(expected), _lines(actual),
                                        "expected", "actual", n=2))
