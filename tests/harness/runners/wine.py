"""Runs the shipped ktqiwin.exe under Wine through winrun, with the test
driver vrxfldrv.sys serving the machine directory's firmware model. A batch
is served by one Wine start (one launcher for all its runs), because every
start costs seconds; a batch is cut into a few batches that run side by
side, each in a Wine prefix of its own."""

import concurrent.futures
import os
import subprocess
import tempfile

from harness.result import Result, bin_dir

VERSION = "1.26"
SUFFIX = "win"

# A guard against a hanging Wine only; no test depends on timing.
TIMEOUT_SECONDS = 3600

# winrun keeps this many Wine prefixes; more parallel batches would wait.
PARALLEL_BATCHES = 2
BATCH_MIN = 8


def winrun():
    return os.path.join(bin_dir(), "winrun")


def program():
    return os.path.join(bin_dir(), "ktqiwin.exe")


def parse_request(line):
    """One line of the driver's record: 'control pid=N status=0x... code=0x...
    in=20 out=20 returned=20 input=HEX output=HEX', or 'load', 'open',
    'close', 'unload' with pid and status. Numbers become ints, the byte
    fields bytes."""
    words = line.split()
    entry = {"kind": words[0]}
    for word in words[1:]:
        key, _, value = word.partition("=")
        if key in ("input", "output"):
            entry[key] = bytes.fromhex(value)
        else:
            entry[key] = int(value, 0)
    return entry


def _spec_line(machine, args, stdin, options):
    fields = [machine.path, ",".join(
        key if value is True else "%s=%s" % (key, value)
        for key, value in sorted(options.items())
        if key != "program" and value not in (None, False)),
        (stdin or b"").hex(), options.get("program") or program()]
    fields += [arg.encode("utf-8", "surrogateescape").hex() for arg in args]
    return "\t".join(fields)


def _run_one_batch(items):
    with tempfile.TemporaryDirectory(prefix="ktqi-winrun-") as work:
        spec_path = os.path.join(work, "spec")
        results = os.path.join(work, "results")
        with open(spec_path, "w") as out:
            for item in items:
                out.write(_spec_line(*item) + "\n")
        completed = subprocess.run(
            [winrun(), "--batch", spec_path, "--results", results],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            timeout=TIMEOUT_SECONDS)
        if completed.returncode != 0:
            raise RuntimeError("winrun failed (%d): %s" % (
                completed.returncode, completed.stderr.decode(errors="replace")))
        return [_result(results, i) for i in range(len(items))]


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def _result(results, index):
    base = os.path.join(results, str(index))
    status = dict(line.split(" ", 1) for line in
                  _read(base + ".status").decode().splitlines() if " " in line)
    # The C runtime writes each line feed of the program as CR LF; the runs
    # are compared as the program wrote them.
    stdout = _read(base + ".out").replace(b"\r\n", b"\n")
    result = Result.from_bytes(stdout, _read(base + ".err"), int(status["code"]))
    result.reset = status.get("reset") == "1"
    result.event = status.get("event", "none")
    result.service = status.get("service", "none")
    result.requests = [parse_request(line) for line in
                       _read(base + ".requests").decode().splitlines() if line.strip()]
    result.trace = _read(base + ".trace").decode(errors="replace")
    return result


def _options(item):
    machine, args, stdin = item[:3]
    options = dict(item[3]) if len(item) > 3 else {}
    return machine, list(args), stdin, options


def run(machine, args, stdin=None, **options):
    return run_batch([(machine, args, stdin, options)])[0]


def run_batch(items):
    """items: [(machine, args, stdin)] or [(machine, args, stdin, options)]
    with options for winrun: windows ("nt4", "2000", "xp", "7", "98"),
    service ("left"), event ("ctrlc:0x22:2"), driver (a file, or "none"),
    trace (True), program (another Windows program). Results in the same
    order, each with .requests (the driver's record), .trace (Wine's relay
    trace, with trace=True), .event, .service (what was left of "GENERICDRV"
    after the run) and .reset. Runs on one machine
    directory stay in one batch, in order."""
    items = [_options(item) for item in items]
    if not items:
        return []
    groups = {}
    for index, item in enumerate(items):
        groups.setdefault(os.path.realpath(item[0].path), []).append(index)
    count = max(1, min(PARALLEL_BATCHES, len(items) // BATCH_MIN))
    batches = [[] for _ in range(count)]
    for indices in sorted(groups.values(), key=len, reverse=True):
        min(batches, key=len).extend(indices)
    results = [None] * len(items)
    with concurrent.futures.ThreadPoolExecutor(count) as pool:
        done = pool.map(lambda batch: (batch, _run_one_batch([items[i] for i in batch])),
                        [sorted(b) for b in batches if b])
        for batch, batch_results in done:
            for index, result in zip(batch, batch_results):
                results[index] = result
    return results
