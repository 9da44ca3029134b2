"""Runs the shipped ktqiwin.exe under Wine through winrun, with the test
driver vrxfldrv.sys serving the machine directory's firmware model. Every
run of a test process goes to one winrun session (one Wine start, one
launcher), because a start costs about three runs; test processes run
side by side, each in a Wine prefix of its own."""

import atexit
import os
import shutil
import subprocess
import tempfile
import threading

from harness.result import Result, bin_dir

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


def _spec_line(machine, args, stdin, options):
    fields = [machine.path, ",".join(
        key if value is True else "%s=%s" % (key, value)
        for key, value in sorted(options.items())
        if key != "program" and value not in (None, False)),
        (stdin or b"").hex(), options.get("program") or program()]
    fields += [arg.encode("utf-8", "surrogateescape").hex() for arg in args]
    return "\t".join(fields)


class _Session:
    """One winrun --serve for the whole test process, started at its first
    run and ended when the process exits."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="ktqi-winrun-")
        self.results = os.path.join(self.work, "results")
        # A file, not a pipe, that no one reads while the session lasts.
        self.stderr = open(os.path.join(self.work, "stderr"), "w+b")
        self.process = subprocess.Popen(
            [winrun(), "--serve", "--results", self.results],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr)
        self.runs = 0

    def run(self, item):
        self.process.stdin.write((_spec_line(*item) + "\n").encode())
        self.process.stdin.flush()
        answer = self.process.stdout.readline()
        if answer.strip() != str(self.runs).encode():
            self.close()
            raise RuntimeError("winrun failed (%d): %s" % (
                self.process.returncode, self.stderr_text))
        result = _result(self.results, self.runs)
        self.runs += 1
        return result

    def close(self):
        if self.process.stdin.closed:
            return
        self.process.stdin.close()
        self.process.wait(TIMEOUT_SECONDS)
        self.process.stdout.close()
        self.stderr.seek(0)
        self.stderr_text = self.stderr.read().decode(errors="replace")
        self.stderr.close()
        shutil.rmtree(self.work, True)


_session = None
_session_lock = threading.Lock()


def _serve(items):
    global _session
    with _session_lock:
        if _session is None or _session.process.poll() is not None:
            _session = _Session()
            atexit.register(_session.close)
        return [_session.run(item) for item in items]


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
    return _serve([_options(item) for item in items])
