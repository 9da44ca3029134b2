"""What every runner returns, and where the programs under test live."""

import os
import subprocess
import tempfile

# A guard against a hanging program only; no test depends on timing.
TIMEOUT_SECONDS = 120


# Resolved once, against the directory the tests were started from: every
# program runs in its machine directory, where a relative path means
# something else.
_BIN_DIR = os.path.abspath(os.environ.get("KTQI_BIN_DIR", os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
    "build", "bin")))


def bin_dir():
    """KTQI_BIN_DIR, else build/bin of the source tree, as an absolute path."""
    return _BIN_DIR


def decode(data):
    # Output is ASCII in practice; surrogateescape keeps any other byte
    # visible in a failure message instead of raising.
    return data.decode("utf-8", "surrogateescape")


def run_process(command, cwd, stdin=None, env=None):
    """Runs a program to its end with stdin from the given bytes (or
    /dev/null) and returns its Result."""
    # The output goes to files: through pipes every progress line would wake
    # this process, which costs a program under vpc a sixth of its time.
    with tempfile.TemporaryFile() as stdout, tempfile.TemporaryFile() as stderr:
        completed = subprocess.run(
            command,
            cwd=cwd,
            env=env,
            input=stdin,
            stdin=subprocess.DEVNULL if stdin is None else None,
            stdout=stdout,
            stderr=stderr,
            timeout=TIMEOUT_SECONDS,
        )
        stdout.seek(0)
        stderr.seek(0)
        return Result.from_bytes(stdout.read(), stderr.read(), completed.returncode)


class Result:
    def __init__(self, stdout, stderr, code):
        self.stdout = stdout
        self.stderr = stderr
        self.code = code

    @classmethod
    def from_bytes(cls, stdout, stderr, code):
        return cls(decode(stdout), decode(stderr), code)

    def __iter__(self):
        return iter((self.stdout, self.stderr, self.code))

    def __repr__(self):
        return "Result(code=%r, stdout=%s, stderr=%s)" % (
            self.code, _abridged(self.stdout), _abridged(self.stderr))


def _abridged(text, keep=400):
    if len(text) <= 2 * keep:
        return repr(text)
    return "%r ... (%d characters) ... %r" % (text[:keep], len(text) - 2 * keep,
                                              text[-keep:])


def children(pid):
    """The pids of the children of pid's main thread; none once it is gone."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as listing:
            return [int(n) for n in listing.read().split()]
    except OSError:
        return []


def descendants(pid):
    """The pids of every process below pid, as far as they are still there."""
    found, pending = [], [pid]
    while pending:
        below = children(pending.pop())
        found += below
        pending += below
    return found
