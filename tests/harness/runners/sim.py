"""Runs ktqisim, the shared core linked with the in-process firmware model,
on a machine directory."""

import concurrent.futures
import os
import subprocess

from harness.result import Result, bin_dir

VERSION = "1.25"
SUFFIX = "lnx"
# machine.conf host_fault lines take effect (the backend is in process).
HOST_FAULTS = True

# A guard against a hanging program only; no test depends on timing.
TIMEOUT_SECONDS = 120


def program():
    return os.path.join(bin_dir(), "ktqisim")


def _environment(machine):
    env = dict(os.environ)
    env["KTQI_MACHINE"] = machine.path
    # Sanitizer reports end the run with a code no test expects, so that they
    # never pass for the usage code 1.
    env.setdefault("ASAN_OPTIONS", "exitcode=199:abort_on_error=0")
    env.setdefault("UBSAN_OPTIONS", "exitcode=198:print_stacktrace=1")
    return env


def run(machine, args, stdin=None):
    completed = subprocess.run(
        [program()] + list(args),
        cwd=machine.path,
        env=_environment(machine),
        input=stdin,
        stdin=subprocess.DEVNULL if stdin is None else None,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        timeout=TIMEOUT_SECONDS,
    )
    return Result.from_bytes(completed.stdout, completed.stderr,
                             completed.returncode)


def run_batch(items):
    """items: [(machine, args, stdin)]; results in the same order. Each item
    has its own machine directory, so the runs may overlap."""
    items = list(items)
    workers = max(1, min(8, os.cpu_count() or 1))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(pool.map(lambda item: run(*item), items))
