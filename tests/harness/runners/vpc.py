"""Runs the shipped ktqilnx under vpc, the ptrace runner that serves its
/dev/mem, port writes and communication buffer from the machine directory's
firmware model. The program never runs any other way."""

import os

from harness.result import TIMEOUT_SECONDS, bin_dir, run_process

VERSION = "1.25"
SUFFIX = "lnx"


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
    return run_process(command(machine, args, options, target), machine.path, stdin)


def run_batch(items):
    """items: [(machine, args, stdin)]; results in the same order."""
    return [run(machine, args, stdin) for machine, args, stdin in items]
