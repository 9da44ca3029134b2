"""Runs ktqisim, the shared core linked with the in-process firmware model,
on a machine directory."""

import concurrent.futures
import os

from harness.machine import ram_root
from harness.result import bin_dir, run_process

VERSION = "1.25"
SUFFIX = "lnx"
HOST_FAULTS = True
KEYS_CAN_RUN_OUT = True
DEVICE_FILES = True
LARGE_FILES = True
TERMINAL = False


def program():
    return os.path.join(bin_dir(), "ktqisim")


def machine_root():
    """Where the harness puts machine directories for this runner."""
    return ram_root()


def environment(machine):
    env = dict(os.environ)
    env["KTQI_MACHINE"] = machine.path
    # Sanitizer reports end the run with a code no test expects, so that they
    # never pass for the usage code 1.
    env.setdefault("ASAN_OPTIONS", "exitcode=199:abort_on_error=0")
    env.setdefault("UBSAN_OPTIONS", "exitcode=198:print_stacktrace=1")
    return env


def run(machine, args, stdin=None):
    return run_process([program()] + list(args), machine.path, stdin,
                       environment(machine))


def run_batch(items):
    """items: [(machine, args, stdin)]; results in the same order. Each item
    has its own machine directory, so the runs may overlap."""
    items = list(items)
    workers = max(1, min(8, os.cpu_count() or 1))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(pool.map(lambda item: run(*item), items))
