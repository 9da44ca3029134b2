"""The program on a pseudo-terminal of its own (ktqilnx under vpc: runners
with TERMINAL), as a user types the README's commands: the test reads what
the terminal shows and types keys."""

import os
import pty
import select
import termios

import harness
from harness.texts import prompt


class Terminal:
    """A run of the runner's command on a new pseudo-terminal; the test
    reads what the terminal shows and types keys."""

    def __init__(self, machine, args):
        command = harness.runner().command(machine, args)
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(machine.path)
                os.execv(command[0], command)
            finally:
                os._exit(127)
        self.shown = b""

    def read_until(self, text=None, raw=False):
        """Reads what the program shows until text has appeared and (raw)
        the program has switched the terminal out of canonical mode, or
        until the program is gone. The program waits for the test, not the
        other way round, so there is no time limit but the harness's."""
        while True:
            if text is not None and text in self.shown and (
                    not raw or not termios.tcgetattr(self.master)[3] & termios.ICANON):
                return True
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                data = os.read(self.master, 65536)
            except OSError:
                data = b""
            if not data:
                return False
            self.shown += data

    def type(self, keys):
        os.write(self.master, keys)

    def finish(self):
        self.read_until()
        os.close(self.master)
        _, status = os.waitpid(self.pid, 0)
        return os.waitstatus_to_exitcode(status)


def update_from_two_pieces(machine):
    """ktqilnx on a terminal, updating machine from a new image in two
    pieces (IMG.001, IMG.002): the run, held at the prompt for the second
    piece with the terminal in raw mode, and the image."""
    machine.write_region("primary", machine.image(seed=1))
    image = machine.image(seed=3)
    half = len(image) // 2
    machine.write("IMG.001", image[:half])
    machine.write("IMG.002", image[half:])
    run = Terminal(machine, ["/i:IMG.001"])
    if not run.read_until(prompt(2).encode(), raw=True):
        raise AssertionError(run.shown[-400:])
    return run, image


def on_terminal(text):
    # The terminal's output processing turns each newline into CR LF.
    return text.replace("\n", "\r\n").encode()
