"""Runs ktqiefi.efi in QEMU with UEFI firmware and the test driver, through
efirun. The runs of a test process share one boot: the first run starts an
efirun that serves runs one after another (efirun --serve) until the
process ends, and it resumes its kept boot again only after a run that
reset the machine. Runs without the driver get boots of their own, each of
which costs seconds."""

import json
import os
import subprocess
import tempfile

from harness import serving
from harness.machine import ram_root
from harness.result import bin_dir, children

VERSION = "1.26"
SUFFIX = "efi"
HOST_FAULTS = False
# The EFI key wait cannot learn that no key will come.
KEYS_CAN_RUN_OUT = False
# The program's files are on the guest's FAT16 volume, under the EFI shell.
DEVICE_FILES = False
LARGE_FILES = False
TERMINAL = False

# A guard against a hanging boot only; no test depends on timing.
TIMEOUT_SECONDS = 3600


def program():
    return os.path.join(bin_dir(), "efirun")


def machine_root():
    """Where the harness puts machine directories for this runner: efirun
    saves them as the other runners do, flushes and all."""
    return ram_root()


def qemu_processes(efirun_pid):
    """The pids of the QEMU processes an efirun runs (each in its sandbox,
    a child of efisandbox), found among its descendants."""
    found, pending = [], [efirun_pid]
    while pending:
        for child in children(pending.pop()):
            # By its command line, which an exec that has already renamed
            # the process may not have set up yet.
            try:
                with open("/proc/%d/cmdline" % child, "rb") as cmdline:
                    program = cmdline.read().split(b"\0")[0]
            except OSError:
                continue
            if os.path.basename(program).startswith(b"qemu"):
                found.append(child)
            else:
                pending.append(child)
    return found


def _spec(machine, args, stdin, driver):
    return {"machine": machine.path, "args": ["ktqiefi"] + list(args),
            "stdin": None if stdin is None else stdin.decode("latin-1"),
            "driver": driver}


def run(machine, args, stdin=None):
    return run_batch([(machine, args, stdin)])[0]


def run_batch(items, driver=True):
    """items: [(machine, args, stdin)]; results in the same order. driver:
    False boots without the test driver (no Device I/O protocol)."""
    items = list(items)
    if not items:
        return []
    spec = [_spec(machine, args, stdin, driver) for machine, args, stdin in items]
    if driver:
        return [serving.result(entry) for entry in serving.serve(
            program(), spec, TIMEOUT_SECONDS, dict(os.environ, KTQI_BIN_DIR=bin_dir()))]
    with tempfile.TemporaryDirectory(prefix="ktqi-efirun-") as work:
        spec_path = os.path.join(work, "spec.json")
        results_path = os.path.join(work, "results.json")
        with open(spec_path, "w") as out:
            json.dump(spec, out)
        env = dict(os.environ, KTQI_BIN_DIR=bin_dir())
        completed = subprocess.run(
            [program(), "--batch", spec_path, "--results", results_path],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, timeout=TIMEOUT_SECONDS)
        if completed.returncode != 0:
            raise RuntimeError("efirun failed (%d): %s" % (
                completed.returncode, completed.stderr.decode(errors="replace")))
        with open(results_path) as results:
            return [serving.result(r) for r in json.load(results)]
