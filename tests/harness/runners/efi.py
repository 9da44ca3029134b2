"""Runs ktqiefi.efi in QEMU with UEFI firmware and the test driver, through
efirun. A batch is served by as few boots as efirun needs (one, unless a run
resets the machine), because every boot costs seconds."""

import json
import os
import subprocess
import tempfile

from harness.result import Result, bin_dir

VERSION = "1.26"
SUFFIX = "efi"

# A guard against a hanging boot only; no test depends on timing.
TIMEOUT_SECONDS = 3600


def program():
    return os.path.join(bin_dir(), "efirun")


def run(machine, args, stdin=None):
    return run_batch([(machine, args, stdin)])[0]


def run_batch(items, driver=True):
    """items: [(machine, args, stdin)]; results in the same order. driver:
    False boots without the test driver (no Device I/O protocol)."""
    items = list(items)
    if not items:
        return []
    spec = [{"machine": machine.path, "args": ["ktqiefi"] + list(args),
             "stdin": None if stdin is None else stdin.decode("latin-1"),
             "driver": driver}
            for machine, args, stdin in items]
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
            return [Result.from_bytes(r["stdout"].encode("latin-1"),
                                      r["stderr"].encode("latin-1"), r["code"])
                    for r in json.load(results)]
