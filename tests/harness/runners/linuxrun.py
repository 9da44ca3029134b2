"""Runs the shipped ktqilnx on the kernel that Debian ships, in QEMU,
through linuxrun. The runs of a test process share one boot: the first run
starts a linuxrun that serves batches one after another (linuxrun --serve)
until the process ends; a new boot comes only after a run that reset the
machine or a machine whose port the boot has no device for.
KTQI_LINUXRUN_KERNEL picks the kernel: amd64 (the default) or 686, and
KTQI_LINUXRUN_MEMORY the guest's RAM in MB."""

import os

from harness import serving
from harness.machine import ram_root
from harness.result import bin_dir

VERSION = "1.25"
SUFFIX = "lnx"

HOST_FAULTS = False
# The program's standard input is a file in the guest.
KEYS_CAN_RUN_OUT = True
# The guest's devtmpfs has /dev/null and /dev/full.
DEVICE_FILES = True
# The run's files live in the guest's memory.
LARGE_FILES = False
TERMINAL = False

# ktqilnx's key wait reports a standard input that is no terminal, once a
# wait, with the system's text for the failed terminal query.
KEY_WAIT_NOTE = "Inappropriate ioctl for device\n"

# A guard against a hanging boot only; no test depends on timing.
TIMEOUT_SECONDS = 3600


def linuxrun():
    return os.path.join(bin_dir(), "linuxrun")


def program():
    return os.path.join(bin_dir(), "ktqilnx")


def kernel():
    return os.environ.get("KTQI_LINUXRUN_KERNEL", "amd64")


def machine_root():
    return ram_root()


def _spec(machine, args, stdin, target=None):
    spec = {"machine": machine.path, "args": [target or program()] + list(args),
            "stdin": None if stdin is None else stdin.decode("latin-1"),
            "kernel": kernel()}
    # KTQI_LINUXRUN_MEMORY: the guest's RAM in MB (default linuxrun's).
    if os.environ.get("KTQI_LINUXRUN_MEMORY"):
        spec["memory"] = int(os.environ["KTQI_LINUXRUN_MEMORY"])
    return spec


def _serve(specs):
    return [serving.result(entry) for entry in serving.serve(
        linuxrun(), specs, TIMEOUT_SECONDS, dict(os.environ, KTQI_BIN_DIR=bin_dir()))]


def run(machine, args, stdin=None, target=None):
    return _serve([_spec(machine, args, stdin, target)])[0]


def run_batch(items):
    """items: [(machine, args, stdin)]; results in the same order, all from
    one boot where no run resets the machine."""
    items = list(items)
    if not items:
        return []
    return _serve([_spec(machine, args, stdin) for machine, args, stdin in items])
