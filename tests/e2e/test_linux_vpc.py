"""vpc itself: the safety rule (no program runs that keeps CAP_SYS_RAWIO or
CAP_SYS_BOOT, no 64-bit program runs), every form of the port write it
serves, and how the program's end becomes vpc's exit status. The probe
program vpcprobe stands in for ktqilnx where the core cannot show a case."""

import os
import shlex
import shutil
import subprocess
import sys

import harness
from harness.result import bin_dir
from harness.runners import vpc

harness.only_runners("vpc")

CAP_SYS_RAWIO, CAP_SYS_BOOT = 17, 22
FAILURE = 125
RESET = "vpc: machine reset\n"


def probe():
    return os.path.join(bin_dir(), "vpcprobe")


def status_fields(text):
    fields = {}
    for line in text.splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    return fields


class Safety(harness.MachineTestCase):

    def test_program_runs_without_the_privileges(self):
        machine = self.machine()
        result = vpc.run(machine, ["status"], target=probe())
        self.assertEqual((result.code, result.stderr), (0, ""), result)
        fields = status_fields(result.stdout)
        for name in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
            with self.subTest(name):
                bits = int(fields[name], 16)
                self.assertFalse(bits & (1 << CAP_SYS_RAWIO))
                self.assertFalse(bits & (1 << CAP_SYS_BOOT))
        self.assertEqual(fields["NoNewPrivs"], "1")

    def test_refuses_a_program_that_would_keep_rawio(self):
        """Without CAP_SETPCAP vpc cannot take CAP_SYS_RAWIO out of the
        bounding set; it must then refuse to start the program at all."""
        capsh = shutil.which("capsh")
        if capsh is None:
            self.skipTest("capsh (libcap2-bin) is not installed")
        machine = self.machine()
        inner = " ".join(shlex.quote(a) for a in vpc.command(machine, ["status"],
                                                             target=probe()))
        completed = subprocess.run(
            [capsh, "--drop=cap_setpcap", "--", "-c", inner], cwd=machine.path,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            timeout=vpc.TIMEOUT_SECONDS)
        self.assertEqual(completed.returncode, FAILURE, completed)
        self.assertEqual(completed.stdout, b"")
        self.assertIn(b"would keep CAP_SYS_RAWIO", completed.stderr)
        self.assertFalse(machine.has_file("commands.log"))

    def test_refuses_a_64_bit_program(self):
        machine = self.machine()
        witness = os.path.join(machine.path, "ran")
        result = vpc.run(machine, [witness], target=shutil.which("touch"))
        self.assertEqual(result.code, FAILURE, result)
        self.assertIn("not a 32-bit program", result.stderr)
        self.assertFalse(os.path.exists(witness))
        result = vpc.run(machine, [], target=sys.executable)
        self.assertEqual(result.code, FAILURE, result)


class PortWrites(harness.MachineTestCase):

    def test_every_form_of_the_reset_write(self):
        """out dx, al and out imm8, al, each with and without the operand
        size prefix: the machine resets at once, the program goes no
        further, the machine is saved."""
        for form in ("dx", "dx66", "imm", "imm66"):
            with self.subTest(form):
                machine = self.machine()
                result = vpc.run(machine, ["reset", form], target=probe())
                self.assertRun(result, 0, "", RESET)
                self.assertEqual([e["name"] for e in machine.log()], ["reset"])
                self.assertTrue(machine.has_file("state"))

    def test_reset_without_sync_is_noted(self):
        machine = self.machine()
        result = vpc.run(machine, ["reset-nosync"], target=probe())
        self.assertRun(result, 0, "",
                       "vpc: the program reset the machine without a sync first\n" + RESET)

    def test_writes_to_other_ports_go_on(self):
        """Ports the machine does not answer: each write is stepped over
        (the upper half of edx is no part of the port), the program runs on
        to its own exit status."""
        machine = self.machine()
        result = vpc.run(machine, ["ports", "7"], target=probe())
        self.assertRun(result, 7, "")
        self.assertEqual(machine.log(), [])

    def test_rewritten_calls(self):
        """open of /dev/mem and of the page map, iopl, ioperm, mlock and
        munlock as vpc rewrites them: every register but eax as the program
        left it, the locked page shared with the machine's memory at the
        buffer address (also past 2 GB) and named by the page map, the
        unlocked page private again with its bytes."""
        for address in ("0x4000000", "0x90000000"):
            with self.subTest(address=address):
                result = vpc.run(self.machine(), ["calls", address],
                                 options=["--buffer-address", address], target=probe())
                self.assertRun(result, 0, "ok\n")

    def test_buffer_at_every_offset_of_its_page(self):
        """The heap puts ktqilnx's locked block at any offset into a page,
        and the range may end inside the page the buffer is carved from:
        that page is shared with the machine's memory wherever it lies."""
        result = vpc.run(self.machine(), ["offsets", "0x4000000"], target=probe())
        self.assertRun(result, 0, "ok\n")

    def test_privilege_requests(self):
        machine = self.machine()
        self.assertRun(vpc.run(machine, ["iopl"], target=probe()), 0,
                       "iopl=0 ioperm=0\n")
        self.assertRun(vpc.run(machine, ["iopl"], options=["--refuse", "iopl"],
                               target=probe()), 0, "iopl=-1 ioperm=-1\n")


class EndOfRun(harness.MachineTestCase):

    def test_program_endings(self):
        """(probe arguments, vpc's status, vpc's line)."""
        cases = [
            (["ports", "0"], 0, ""),
            (["ports", "42"], 42, ""),
            (["crash"], 128 + 11, "vpc: the program was killed by signal 11 "
                                  "(Segmentation fault)\n"),
            (["abort"], 128 + 6, "vpc: the program was killed by signal 6 (Aborted)\n"),
        ]
        for args, code, stderr in cases:
            with self.subTest(args=args):
                self.assertRun(vpc.run(self.machine(), args, target=probe()),
                               code, "", stderr)

    def test_own_failures(self):
        """vpc's own failures end with 125 and a line naming the cause,
        before the program starts."""
        machine = self.machine(conf=[("rom_size", "512")])
        result = vpc.run(machine, ["status"], target=probe())
        self.assertEqual((result.code, result.stdout), (FAILURE, ""), result)
        self.assertIn("machine.conf", result.stderr)

        machine = self.machine(conf=[("host_fault", "MemAlloc 1")])
        result = vpc.run(machine, ["status"], target=probe())
        self.assertEqual((result.code, result.stdout), (FAILURE, ""), result)
        self.assertIn("host_fault", result.stderr)

        machine = self.machine()
        for options in (["--refuse", "everything"], ["--buffer-address", "0x1234"],
                        ["--buffer-address", "0x1000"], ["--bogus", "1"]):
            with self.subTest(options=options):
                result = vpc.run(machine, ["status"], options=options, target=probe())
                self.assertEqual((result.code, result.stdout), (FAILURE, ""), result)
                self.assertIn("usage: vpc", result.stderr)

        result = vpc.run(machine, [], target=os.path.join(machine.path, "missing"))
        self.assertEqual((result.code, result.stdout), (FAILURE, ""), result)
        self.assertIn("cannot open", result.stderr)


if __name__ == "__main__":
    import unittest
    unittest.main()
