"""The runners that start a whole machine (efirun, linuxrun, winrun) serve
every run of a test process from one start of theirs: RUNNER --serve takes
a JSON list of runs a line on standard input and answers each line with
the JSON list of their results. One server per runner and test process,
started at its first batch, started again once it has ended (a reset ends
a boot), closed when the process exits."""

import atexit
import json
import subprocess
import tempfile
import threading

from harness.result import Result

_servers = {}
_lock = threading.Lock()


class _Server:
    def __init__(self, command, env, timeout):
        self.command = command
        self.timeout = timeout
        # A file, not a pipe, that no one reads while the server lasts.
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(command, env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.errors)
        atexit.register(self.close)

    def run(self, specs):
        try:
            self.process.stdin.write(json.dumps(specs).encode() + b"\n")
            self.process.stdin.flush()
            line = self.process.stdout.readline()
        except OSError:
            line = b""
        if not line.strip():
            self.close()
            self.errors.seek(0)
            raise RuntimeError("%s --serve ended (%s): %s" % (
                self.command[0], self.process.returncode,
                self.errors.read().decode(errors="replace")))
        return json.loads(line)

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(self.timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def serve(program, specs, timeout, env=None):
    """The result entries of the runs specs (dicts of the serve protocol)
    from program --serve, in order."""
    with _lock:
        server = _servers.get(program)
        if server is None or server.process.poll() is not None:
            server = _servers[program] = _Server([program, "--serve"], env, timeout)
        return server.run(specs)


def result(entry):
    """A result entry as a harness Result; its texts carry bytes as
    Latin-1."""
    return Result.from_bytes(entry["stdout"].encode("latin-1"),
                             entry["stderr"].encode("latin-1"), entry["code"])
