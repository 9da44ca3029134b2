"""The Debian package: built with CPack from the build tree, unpacked into a
temporary root, and the installed rehearse run on a machine with the
installed ktqilnx and vpc."""

import gzip
import json
import os
import shutil
import subprocess
import tempfile

import harness
from harness.result import TIMEOUT_SECONDS, bin_dir

harness.only_runners("vpc")

FILES = ["usr/bin/mkrom", "usr/bin/rehearse", "usr/bin/vpc", "usr/sbin/ktqilnx",
         "usr/sbin/ktqiprobe", "usr/share/doc/ktqi/README.md",
         "usr/share/doc/ktqi/exit-codes.md", "usr/share/man/man1/ktqilnx.1.gz",
         "usr/share/man/man1/mkrom.1.gz", "usr/share/man/man1/rehearse.1.gz",
         "usr/share/man/man1/vpc.1.gz", "usr/share/man/man5/machine.conf.5.gz",
         "usr/share/man/man8/ktqiprobe.8.gz"]


def run(command, **kwargs):
    return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=TIMEOUT_SECONDS, **kwargs)


class Package(harness.MachineTestCase):

    def setUp(self):
        super().setUp()
        build = os.path.dirname(os.path.abspath(bin_dir()))
        self.work = tempfile.mkdtemp(prefix="ktqi-package-")
        self.addCleanup(shutil.rmtree, self.work, True)
        done = run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", self.work])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.deb = os.path.join(self.work, "ktqi_1.25_%s.deb" % run(
            ["dpkg", "--print-architecture"]).stdout.decode().strip())
        self.root = os.path.join(self.work, "root")
        done = run(["dpkg", "-x", self.deb, self.root])
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_holds_the_programs_and_the_man_pages(self):
        installed = sorted(os.path.relpath(os.path.join(d, f), self.root)
                           for d, _, files in os.walk(self.root) for f in files)
        self.assertEqual(installed, sorted(FILES))
        depends = run(["dpkg-deb", "-f", self.deb, "Depends"]).stdout.decode()
        self.assertIn("python3", depends)
        with gzip.open(os.path.join(self.root, "usr/share/man/man1/ktqilnx.1.gz")) as page:
            self.assertIn(b".SH EXIT STATUS", page.read())

    def test_the_installed_rehearse_runs_the_installed_program(self):
        machine = self.valid_machine()
        new = bytearray(machine.region("primary"))
        new[0x20000] ^= 0xFF
        machine.write("new.rom", bytes(new))
        done = run([os.path.join(self.root, "usr/bin/rehearse"), "--machine", machine.path,
                    "--json", "--", "/i:new.rom"])
        self.assertEqual(done.returncode, 0, done.stderr)
        report = json.loads(done.stdout.decode())
        self.assertEqual(report["program"]["path"], os.path.join(self.root, "usr/sbin/ktqilnx"))
        self.assertEqual([b["state"] for b in report["blocks"]],
                         ["same", "same", "changed", "same", "same", "same", "same", "same"])
        self.assertTrue(report["boot"]["boots"])
