"""The harness itself: the README's command for one module, with a relative
KTQI_BIN_DIR, finds the programs although each of them runs in its own
machine directory."""

import os
import subprocess
import sys
import unittest

import harness
from harness.result import TIMEOUT_SECONDS, bin_dir

# Each case starts a whole test run of its own; the QEMU runner would boot
# once more for it and shows nothing the other two do not.
harness.only_runners("sim", "vpc")

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class RelativeBinDir(unittest.TestCase):

    def test_one_case_from_the_tests_directory(self):
        env = dict(os.environ, KTQI_RUNNER=harness.runner_name(),
                   KTQI_BIN_DIR=os.path.relpath(bin_dir(), TESTS_DIR))
        completed = subprocess.run(
            [sys.executable, "-m", "unittest", "discover", "-s", "e2e",
             "-p", "test_engine_save.py", "-k", "test_an_existing_file_is_replaced"],
            cwd=TESTS_DIR, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, timeout=TIMEOUT_SECONDS)
        output = completed.stdout.decode(errors="replace")
        self.assertEqual(completed.returncode, 0, output)
        self.assertIn("Ran 1 test", output)


if __name__ == "__main__":
    unittest.main()
