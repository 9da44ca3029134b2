"""What every runner returns, and where the programs under test live."""

import os


def bin_dir():
    """KTQI_BIN_DIR, else build/bin of the source tree."""
    default = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))), "build", "bin")
    return os.environ.get("KTQI_BIN_DIR", default)


def decode(data):
    # Output is ASCII in practice; surrogateescape keeps any other byte
    # visible in a failure message instead of raising.
    return data.decode("utf-8", "surrogateescape")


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
