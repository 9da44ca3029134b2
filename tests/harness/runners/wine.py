"""Runs the shipped ktqiwin.exe under Wine through winrun, with the test
driver vrxfldrv.sys serving the machine directory's firmware model. Every
run of a test process goes to one winrun session (one Wine start, one
launcher), because a start costs about three runs; test processes run
side by side, each in a Wine prefix of its own."""

import os

from harness import serving
from harness.result import bin_dir

VERSION = "1.26"
SUFFIX = "win"
HOST_FAULTS = False
# The Windows console's key wait cannot learn that no key will come.
KEYS_CAN_RUN_OUT = False
DEVICE_FILES = True
LARGE_FILES = True
TERMINAL = False

# A guard against a hanging Wine only; no test depends on timing.
TIMEOUT_SECONDS = 3600


def winrun():
    return os.path.join(bin_dir(), "winrun")


def program():
    return os.path.join(bin_dir(), "ktqiwin.exe")


def machine_root():
    """Where the harness puts machine directories for this runner: the
    system's temporary directory."""
    return None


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


def _latin1(data):
    return data.decode("latin-1")


def _spec(machine, args, stdin, options):
    """One run of winrun's JSON spec: the program first in args, bytes as
    Latin-1, the test options as they are but for program."""
    spec = {"machine": machine.path,
            "args": [options.get("program") or program()] +
            [_latin1(arg.encode("utf-8", "surrogateescape")) for arg in args],
            "stdin": _latin1(stdin or b"")}
    for key, value in options.items():
        if key == "program" or value is None:
            continue
        spec[key] = False if key == "driver" and value == "none" else value
    return spec


def _result(entry):
    # The C runtime writes each line feed of the program as CR LF; the runs
    # are compared as the program wrote them.
    result = serving.result(entry)
    result.stdout = result.stdout.replace("\r\n", "\n")
    result.reset = entry["reset"]
    result.event = entry["event"]
    result.service = entry["service"]
    result.requests = [parse_request(line) for line in entry["requests"].splitlines()
                       if line.strip()]
    result.trace = entry["trace"].encode("latin-1").decode(errors="replace")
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
    return [_result(entry) for entry in serving.serve(
        winrun(), [_spec(*_options(item)) for item in items], TIMEOUT_SECONDS)]
