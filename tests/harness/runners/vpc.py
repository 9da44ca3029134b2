"""Runs the shipped ktqilnx under vpc, the ptrace runner that serves its
/dev/mem, port writes and communication buffer from the machine directory's
firmware model. The program never runs any other way."""

import os
import subprocess

from harness.result import Result, bin_dir

VERSION = "1.25"
SUFFIX = "lnx"

# A guard against a hanging program only; no test depends on timing.
TIMEOUT_SECONDS = 120


def vpc():
    return os.path.join(bin_dir(), "vpc")


def program():
    return os.path.join(bin_dir(), "ktqilnx")


def command(machine, args, options=(), target=None):
    """The vpc command line: vpc's own options, then the program (ktqilnx
    unless target names another 32-bit program) and its arguments."""
    return ([vpc(), "--machine", machine.path] + list(options) +
            ["--", target or program()] + list(args))


def run(machine, args, stdin=None, options=(), target=None):
    completed = subprocess.run(
        command(machine, args, options, target),
        cwd=machine.path,
        input=stdin,
        stdin=subprocess.DEVNULL if stdin is None else None,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        timeout=TIMEOUT_SECONDS,
    )
    return Result.from_bytes(completed.stdout, completed.stderr,
                             completed.returncode)


def run_batch(items):
    """items: [(machine, args, stdin)]; results in the same order."""
    return [run(machine, args, stdin) for machine, args, stdin in items]
