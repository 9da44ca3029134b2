"""The Debian packages: built by scripts/package (what ./dev package runs)
with debhelper from the build tree, checked by lintian without an error or
a warning, unpacked into a temporary root, and the installed rehearse run
on a machine with the installed ktqilnx and vpc."""

import gzip
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness.result import TIMEOUT_SECONDS, bin_dir

harness.only_runners("vpc")

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROGRAM = ["usr/lib/ktqi/ktqiefi.efi", "usr/lib/ktqi/ktqiwin.exe", "usr/sbin/ktqilnx",
           "usr/sbin/ktqiprobe", "usr/share/doc/ktqi/README.md.gz",
           "usr/share/doc/ktqi/changelog.gz", "usr/share/doc/ktqi/copyright",
           "usr/share/doc/ktqi/exit-codes.md.gz", "usr/share/lintian/overrides/ktqi",
           "usr/share/man/man8/ktqilnx.8.gz", "usr/share/man/man8/ktqiprobe.8.gz"]
TESTBED = ["usr/bin/efirun", "usr/bin/mkrom", "usr/bin/rehearse", "usr/bin/vpc",
           "usr/bin/winrun", "usr/lib/ktqi/efirun", "usr/lib/ktqi/efisandbox",
           "usr/lib/ktqi/ktqifw.efi", "usr/lib/ktqi/ktqifwctl.efi", "usr/lib/ktqi/machinedir.py",
           "usr/lib/ktqi/vrxfldrv.sys", "usr/lib/ktqi/winlaunch.exe", "usr/lib/ktqi/winrun",
           "usr/lib/ktqi/workdir.py",
           "usr/share/doc/ktqi-testbed/changelog.gz", "usr/share/doc/ktqi-testbed/copyright",
           "usr/share/man/man1/efirun.1.gz", "usr/share/man/man1/mkrom.1.gz",
           "usr/share/man/man1/rehearse.1.gz", "usr/share/man/man1/vpc.1.gz",
           "usr/share/man/man1/winrun.1.gz", "usr/share/man/man5/machine.conf.5.gz"] + [
    "usr/lib/ktqi/efirun_%s.py" % part
    for part in ("exchange", "image", "kept", "qemu", "runs")] + [
    "usr/share/bash-completion/completions/" + tool
    for tool in ("efirun", "mkrom", "rehearse", "vpc", "winrun")]
COMPLETION = "/usr/share/bash-completion/bash_completion"


def run(command, **kwargs):
    return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=TIMEOUT_SECONDS, **kwargs)


def architecture():
    return run(["dpkg", "--print-architecture"]).stdout.decode().strip()


def field(deb, name):
    return run(["dpkg-deb", "-f", deb, name]).stdout.decode().strip()


class Package(harness.MachineTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for tool in ("dpkg-buildpackage", "dh", "lintian"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest("%s is not installed (scripts/setup)" % tool)
        cls.work = tempfile.mkdtemp(prefix="ktqi-package-")
        # The packages are built from a copy of debian/, so that nothing
        # debhelper leaves lands in the tree.
        shutil.copytree(os.path.join(SOURCE, "debian"), os.path.join(cls.work, "debian"))
        # Build tree and output are named by paths with blanks, as a
        # checkout's may be.
        cls.out = os.path.join(cls.work, "the packages")
        build = os.path.join(cls.work, "the build")
        os.symlink(os.path.dirname(os.path.abspath(bin_dir())), build)
        environment = dict(os.environ, KTQI_BUILD=build, KTQI_PACKAGE_DIR=cls.out)
        cls.built = run([os.path.join(SOURCE, "scripts", "package")], cwd=cls.work,
                        env=environment)
        cls.root = os.path.join(cls.work, "root")
        cls.debs = {}
        for name in ("ktqi", "ktqi-testbed", "ktqi-dbgsym", "ktqi-testbed-dbgsym"):
            deb = os.path.join(cls.out, "%s_1.25_%s.deb" % (name, architecture()))
            cls.debs[name] = deb
            if os.path.exists(deb) and not name.endswith("dbgsym"):
                run(["dpkg", "-x", deb, cls.root])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.assertEqual(self.built.returncode, 0,
                         (self.built.stdout + self.built.stderr).decode()[-4000:])

    def contents(self, name):
        listing = run(["dpkg-deb", "--fsys-tarfile", self.debs[name]]).stdout
        done = subprocess.run(["tar", "-t"], input=listing, stdout=subprocess.PIPE,
                              timeout=TIMEOUT_SECONDS)
        return sorted(n[2:] for n in done.stdout.decode().splitlines() if not n.endswith("/"))

    def test_lintian_finds_no_error_and_no_warning(self):
        output = (self.built.stdout + self.built.stderr).decode()
        findings = [line for line in output.splitlines() if line[:3] in ("E: ", "W: ")]
        self.assertEqual(findings, [])

    def test_two_packages_and_their_debug_symbols(self):
        self.assertEqual(self.contents("ktqi"), sorted(PROGRAM))
        self.assertEqual(self.contents("ktqi-testbed"), sorted(TESTBED))
        # One file per ELF program: ktqilnx and ktqiprobe; vpc, mkrom, winrun,
        # efisandbox.
        for name, programs in (("ktqi-dbgsym", 2), ("ktqi-testbed-dbgsym", 4)):
            with self.subTest(name):
                files = self.contents(name)
                self.assertEqual(len([f for f in files if f.startswith("usr/lib/debug/.build-id/")
                                      and f.endswith(".debug")]), programs, files)
        for program in ("usr/sbin/ktqilnx", "usr/sbin/ktqiprobe", "usr/bin/vpc"):
            with self.subTest(program):
                described = run(["file", "-b", os.path.join(self.root, program)]).stdout
                self.assertIn(b", stripped", described)

    def test_the_test_machine_depends_on_its_emulators(self):
        depends = field(self.debs["ktqi-testbed"], "Depends")
        for package in ("ktqi (= 1.25)", "python3", "qemu-system-x86", "ovmf-ia32", "wine"):
            self.assertIn(package, depends)
        self.assertEqual(field(self.debs["ktqi"], "Maintainer"),
                         field(self.debs["ktqi-testbed"], "Maintainer"))
        for script in ("usr/bin/rehearse", "usr/lib/ktqi/efirun"):
            with open(os.path.join(self.root, script), "rb") as f:
                self.assertEqual(f.readline(), b"#!/usr/bin/python3\n")
        with gzip.open(os.path.join(self.root, "usr/share/man/man8/ktqilnx.8.gz")) as page:
            self.assertIn(b".SH EXIT STATUS", page.read())

    def test_the_completions_complete_options_and_values(self):
        if not os.path.exists(COMPLETION):
            self.skipTest("bash-completion is not installed (scripts/setup)")
        cases = [("mkrom", ["mkrom", "--fi"], ["--fill", "--fix-boot-sum"]),
                 ("vpc", ["vpc", "--refuse", "io"], ["iopl"]),
                 ("winrun", ["winrun", "--windows", "9"], ["98"]),
                 ("efirun", ["efirun", "--keep"], ["--keep-boot"]),
                 ("rehearse", ["rehearse", "--machine", "m", "--", "/i"], ["/i:"]),
                 ("rehearse", ["rehearse", "--in"], ["--in-place"]),
                 ("rehearse", ["rehearse", "--ke"], ["--keys", "--keys-from", "--kernel"]),
                 ("rehearse", ["rehearse", "--kernel", "6"], ["686"])]
        for tool, words, expected in cases:
            with self.subTest(words=words):
                script = ('source %s; source %s; COMP_WORDS=(%s); COMP_CWORD=%d; '
                          'COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}; '
                          '_ktqi_%s; printf "%%s\\n" "${COMPREPLY[@]}"' % (
                              COMPLETION, os.path.join(
                                  self.root, "usr/share/bash-completion/completions", tool),
                              " ".join("'%s'" % w for w in words), len(words) - 1, tool))
                done = run(["bash", "-c", script])
                self.assertEqual(done.stdout.decode().split(), expected, done.stderr)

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

    def test_the_installed_runners_find_what_lies_beside_them(self):
        done = run([os.path.join(self.root, "usr/bin/efirun"), "--help"])
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertTrue(done.stdout.startswith(b"efirun: runs the EFI application"))


if __name__ == "__main__":
    unittest.main()
