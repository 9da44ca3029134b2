"""Runs the shipped ktqilnx under vpc, the ptrace runner that serves its
/dev/mem, port writes and communication buffer from the machine directory's
firmware model. The program never runs any other way."""

import concurrent.futures
import functools
import os
import shutil
import tempfile

from harness.machine import Machine, ram_root
# The tests bound their own waits on vpc by vpc.TIMEOUT_SECONDS.
from harness.result import TIMEOUT_SECONDS, bin_dir, run_process  # noqa: F401

VERSION = "1.25"
SUFFIX = "lnx"
HOST_FAULTS = False
KEYS_CAN_RUN_OUT = True
DEVICE_FILES = True
LARGE_FILES = True
TERMINAL = True

# The kernels vpc models, as vpc options: the /dev/mem of distribution
# kernels (STRICT_DEVMEM: RAM above 1 MB refused; vpc's default) and the
# permissive one that serves all of physical memory.
STRICT = []
PERMISSIVE = ["--devmem", "permissive"]
KERNELS = [("strict", STRICT), ("permissive", PERMISSIVE)]

# ktqilnx's key wait reports a standard input that is no terminal, once a
# wait, with the system's text for the failed terminal query.
KEY_WAIT_NOTE = "Inappropriate ioctl for device\n"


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
    """items: [(machine, args, stdin)]; results in the same order. The runs
    on one machine directory go one after another, in that order; those on
    different ones overlap."""
    items = list(items)
    queues = {}
    for index, (machine, _, _) in enumerate(items):
        queues.setdefault(machine.path, []).append(index)
    results = [None] * len(items)

    def run_queue(indexes):
        for index in indexes:
            results[index] = run(*items[index])

    workers = max(1, min(8, os.cpu_count() or 1))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        list(pool.map(run_queue, queues.values()))
    return results


@functools.lru_cache(maxsize=None)
def machine_root():
    """Where the harness puts machine directories for this runner: in RAM
    when vpc can hand the program its working directory there (an id-mapped
    mount, which tmpfs has from Linux 6.3 on), as one run shows."""
    root = ram_root()
    if root is None:
        return None
    trial = Machine(tempfile.mkdtemp(prefix="ktqi-vpc-trial-", dir=root))
    try:
        works = run(trial, ["/h"]).code == 0
    finally:
        shutil.rmtree(trial.path, True)
    return root if works else None
