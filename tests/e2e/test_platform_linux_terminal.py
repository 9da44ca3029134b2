"""ktqilnx under vpc on a terminal, as a user types the README's commands:
standard input, output and error on a pseudo-terminal that is the run's
controlling terminal. The C library buffers a terminal's output differently
from a pipe's, so the program's heap, and with it the communication buffer,
lies elsewhere than in every piped run."""

import harness
from harness import passes, prompt
from harness.engine import SMALL
from harness.runners import vpc
from harness.terminal import Terminal, on_terminal, update_from_two_pieces

harness.only_runners("vpc")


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
        run, image = update_from_two_pieces(machine)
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
