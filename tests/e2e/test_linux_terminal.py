"""ktqilnx under vpc on a terminal, as a user types the README's commands:
standard input, output and error on a pseudo-terminal that is the run's
controlling terminal. The C library buffers a terminal's output differently
from a pipe's, so the program's heap, and with it the communication buffer,
lies elsewhere than in every piped run."""

import os
import pty
import select
import termios

import harness
from harness.runners import vpc

from test_engine_pieces import prompt
from test_engine_update import SMALL, passes

harness.only_runners("vpc")


class Terminal:
    """A run of vpc on a new pseudo-terminal; the test reads what the
    terminal shows and types keys."""

    def __init__(self, machine, args):
        command = vpc.command(machine, args)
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


def on_terminal(text):
    # The terminal's output processing turns each newline into CR LF.
    return text.replace("\n", "\r\n").encode()


class TerminalRuns(harness.MachineTestCase):

    def test_save(self):
        machine = self.valid_machine()
        piped = vpc.run(machine, ["/s:piped.rom"])
        self.assertEqual(piped.code, 0, piped)
        run = Terminal(machine, ["/s:shown.rom"])
        code = run.finish()
        self.assertEqual(code, 0, run.shown[-400:])
        self.assertEqual(run.shown, on_terminal(piped.stdout.replace("piped", "shown")))
        self.assertEqual(machine.file("shown.rom"), machine.region("primary"))

    def test_update_from_pieces_with_a_key(self):
        """The prompt for the second piece waits for one key, typed once the
        program holds the terminal in raw mode; the key is not echoed."""
        machine = self.machine(conf=SMALL)
        machine.write_region("primary", machine.image(seed=1))
        image = machine.image(seed=3)
        half = len(image) // 2
        machine._write("IMG.001", image[:half])
        machine._write("IMG.002", image[half:])
        run = Terminal(machine, ["/i:IMG.001"])
        self.assertTrue(run.read_until(prompt(2).encode(), raw=True), run.shown[-400:])
        run.type(b"k")
        code = run.finish()
        self.assertEqual(code, 0, run.shown[-400:])
        self.assertEqual(machine.region("primary"), image)
        shown = run.shown.decode()
        self.assertEqual(shown.count(prompt(2)), 1)
        self.assertNotIn("k", shown.split(prompt(2), 1)[1])
        self.assertTrue(shown.endswith(on_terminal(passes(machine)).decode()), shown[-400:])


if __name__ == "__main__":
    import unittest
    unittest.main()
