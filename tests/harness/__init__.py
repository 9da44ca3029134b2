"""End-to-end test harness: machine directories, the runner chosen by
KTQI_RUNNER (sim | vpc | efi | wine, default sim), and the program's exact texts."""

import difflib
import importlib
import os
import shutil
import tempfile
import unittest

from harness.machine import Machine, make_image  # noqa: F401 (re-exported)
from harness.result import Result  # noqa: F401 (re-exported)


def runner_name():
    return os.environ.get("KTQI_RUNNER", "sim")


def runner():
    """The runner module named by KTQI_RUNNER."""
    return importlib.import_module("harness.runners." + runner_name())


def only_runners(*names):
    """Call at a test module's import: a module that only makes sense with
    some runners skips itself under the others."""
    if runner_name() not in names:
        raise unittest.SkipTest("not for the %s runner" % runner_name())


COPYRIGHT = "Copyright (C) 2026 VRX. All rights reserved.\n\n"


def banner(version=None):
    version = version or runner().VERSION
    return "VRX Firmware Update Utility - Version %s\n%s" % (version, COPYRIGHT)


def usage(suffix=None):
    suffix = suffix or runner().SUFFIX
    return (" Usage: ktqi" + suffix +
            " [/i:<ROM filename>] [/s:<save ROM filename>] [/2] [/q] [/r]\n"
            "        [/a[:<Asset Tag #>] [/b[:<Box serial #>]] [/m[:<Machine Type #>]]\n"
            "        [/d[:<Diagnostic filename>]] [/r]\n"
            "        /2    - Backup Primary BIOS into Secondary region\n"
            "        /a    - Read/Write Asset Tag number\n"
            "        /b    - Read/Write Box Serial number\n"
            "        /m    - Read/Write Machine Type number\n"
            "        /q    - silent execution\n"
            "        /r    - Reboot system\n"
            "        /h    - print help\n"
            "\n")


def error_line(msg):
    return "\nERROR: %s\n\n" % msg


NO_FLASH_INFO = error_line("BIOS has no flash information available")

# Progress labels, 21 characters each.
READING_FILE = " Reading file ...... "
READING_FLASH = " Reading flash ..... "
WRITING_FLASH = " Writing flash ..... "
ERASING_FLASH = " Erasing flash ..... "
VERIFYING_FLASH = " Verifying flash ... "


def progress_start(label):
    return label + "\r"


def progress_line(label, position, base, total):
    """One display update: the address and (position - base) * 100 / total,
    all in unsigned 32-bit arithmetic, printed with %d."""
    percent = (((position - base) & 0xFFFFFFFF) * 100 & 0xFFFFFFFF) // total
    if percent >= 0x80000000:
        percent -= 0x100000000
    return "%s0x%08X (%d%%)%s\r" % (label, position, percent, " " * 21)


def progress_done(label):
    return label + "done" + " " * 29 + "\n"


def progress(label, positions, base, total):
    """A whole display: the start call, one line per position, the end."""
    return (progress_start(label) +
            "".join(progress_line(label, p, base, total) for p in positions) +
            progress_done(label))


def kilobytes(blocks):
    """The address of every kilobyte of the blocks, in table order: where a
    chunked flash read, write or verify reports its progress."""
    return [address + k * 1024 for address, size in blocks
            for k in range(size // 1024)]


def flash_read_progress(machine, blocks=None):
    """The display of reading every block of the machine's table (/s)."""
    blocks = machine.blocks if blocks is None else blocks
    return progress(READING_FLASH, kilobytes(blocks), blocks[0][0],
                    machine.rom_size)


class MachineTestCase(unittest.TestCase):
    """Fresh machine directories per test (safe under ctest -j), and the
    runner chosen for this test run."""

    maxDiff = None

    def setUp(self):
        self.runner = runner()

    def machine(self, **kwargs):
        root = tempfile.mkdtemp(prefix="ktqi-%s-" % self.id().rsplit(".", 1)[-1])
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
