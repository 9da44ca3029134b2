"""vpc itself: the safety rule (the program runs with no capability as a
user of its own, reaches neither vpc nor this machine, and no 64-bit program
runs), every form of the port write it serves, and how the program's end
becomes vpc's exit status. The probe
program vpcprobe stands in for ktqilnx where the core cannot show a case."""

import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile

import harness
from harness import VPC_RESET
from harness.engine import SMALL
from harness.machine import Machine
from harness.result import bin_dir
from harness.runners import vpc
from harness.terminal import update_from_two_pieces
from harness.texts import prompt

harness.only_runners("vpc")

FAILURE = 125


def poke(address, data):
    return ("poke", "0x%X %s" % (address, data.hex().upper()))


def hex_bytes(data, length=16):
    data = data + b"\0" * (length - len(data))
    return "%d bytes: %s" % (length, " ".join("%02x" % b for b in data))


VIDEO = hex_bytes(b"VIDEOMEM", 8)
DEVMEM_STRICT = "".join(line + "\n" for line in [
    "pread 0x0: " + hex_bytes(b"PAGE0"),
    "pread 0x1000: 16 zeros",
    "pread 0x9F000: 16 zeros",
    "pread 0x9FFF8: " + hex_bytes(b"\0" * 8 + b"VIDEOMEM"),
    "pread 0xA0000: " + hex_bytes(b"VIDEOMEM"),
    "pread 0xF0000: 16 zeros",
    "pread 0xFFFF8: refused (Operation not permitted)",
    "pread 0x100000: refused (Operation not permitted)",
    "pread 0x4000000: refused (Operation not permitted)",
    "read 0xA0000: " + VIDEO,
    "read 0xFFFF8: refused (Operation not permitted)",
    "position after it 0xFFFF8",
    "preadv first half 0x9FFF8: 8 zeros",
    "preadv second half 0xA0000: " + VIDEO,
    "readv first half 0x9FFF8: 8 zeros",
    "readv second half 0xA0000: " + VIDEO,
    "preadv 0x100000: refused (Operation not permitted)",
    "mmap 0x1000+0x1000: mapped, first byte 43",
    "mmap 0xF0000+0x10000: mapped, first byte 00",
    "mmap 0xFF000+0x2000: refused (Operation not permitted)",
    "mmap 0x4000000+0x1000: refused (Operation not permitted)",
    "old mmap 0xF0000+0x1000: mapped, first byte 00",
    "old mmap 0x100000+0x1000: refused (Operation not permitted)",
    "pread through a copy 0x100000: refused (Operation not permitted)",
])
DEVMEM_PERMISSIVE = "".join(line + "\n" for line in [
    "pread 0x0: " + hex_bytes(b"PAGE0"),
    "pread 0x1000: " + hex_bytes(b"CONV"),
    "pread 0x9F000: 16 zeros",
    "pread 0x9FFF8: " + hex_bytes(b"ENDOFLOWVIDEOMEM"),
    "pread 0xA0000: " + hex_bytes(b"VIDEOMEM"),
    "pread 0xF0000: 16 zeros",
    "pread 0xFFFF8: " + hex_bytes(b"\0" * 8 + b"ABOVE1MB"),
    "pread 0x100000: " + hex_bytes(b"ABOVE1MB"),
    "pread 0x4000000: " + hex_bytes(b"BUFFERPG"),
    "read 0xA0000: " + VIDEO,
    "read 0xFFFF8: " + hex_bytes(b"\0" * 8 + b"ABOVE1MB"),
    "position after it 0x100008",
    "preadv first half 0x9FFF8: " + hex_bytes(b"ENDOFLOW", 8),
    "preadv second half 0xA0000: " + VIDEO,
    "readv first half 0x9FFF8: " + hex_bytes(b"ENDOFLOW", 8),
    "readv second half 0xA0000: " + VIDEO,
    # Both halves read; the line shows the first.
    "preadv 0x100000: 16 bytes: 41 42 4f 56 45 31 4d 42",
    "mmap 0x1000+0x1000: mapped, first byte 43",
    "mmap 0xF0000+0x10000: mapped, first byte 00",
    "mmap 0xFF000+0x2000: mapped, first byte 00",
    "mmap 0x4000000+0x1000: mapped, first byte 42",
    "old mmap 0xF0000+0x1000: mapped, first byte 00",
    "old mmap 0x100000+0x1000: mapped, first byte 41",
    "pread through a copy 0x100000: " + hex_bytes(b"ABOVE1MB"),
])


def probe():
    return os.path.join(bin_dir(), "vpcprobe")


def status_fields(text):
    fields = {}
    for line in text.splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    return fields


ESCAPES = ["vpc memory", "ptrace vpc", "signal vpc", "sysrq-trigger", "iopl", "ioperm",
           "/dev/port", "/dev/mem", "shrink the memory", "init_module", "finit_module",
           "user namespace", "set-user-ID file", "set-group-ID bit", "io_uring"]
NOBODY = 65534
# CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_KILL,
# CAP_SYS_PTRACE.
TRACER_CAPABILITIES = [0, 1, 2, 3, 5, 19]


def as_nobody(command):
    """The command as an ordinary user (nobody) with no groups."""
    return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
            "--clear-groups"] + command


def give_to_nobody(machine):
    for name in [""] + os.listdir(machine.path):
        os.chown(os.path.join(machine.path, name), NOBODY, NOBODY)


def run_command(command, cwd):
    completed = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               timeout=vpc.TIMEOUT_SECONDS)
    return harness.Result.from_bytes(completed.stdout, completed.stderr,
                                     completed.returncode)


def refusals(text):
    """{attempt: whether it was refused} of the probe's escape lines."""
    outcomes = {}
    for line in text.splitlines():
        name, _, outcome = line.partition(": ")
        outcomes[name] = outcome.startswith("refused (")
    return outcomes


class Safety(harness.MachineTestCase):
    """Whoever starts vpc, the program holds no capability, cannot gain one
    and is no user that is root on this machine; vpc cannot be read,
    written or traced by it."""

    def launchers(self):
        """(name, how vpc is started, machine): as the tests run (root),
        without CAP_SETPCAP in vpc's bounding set, and as an ordinary user
        who owns the machine directory."""
        cases = [("as started", lambda c: c, self.machine())]
        capsh = shutil.which("capsh")
        if capsh is not None:
            cases.append(("without CAP_SETPCAP",
                          lambda c: [capsh, "--drop=cap_setpcap", "--", "-c",
                                     " ".join(shlex.quote(a) for a in c)],
                          self.machine()))
        if os.getuid() == 0:
            nobody = self.machine()
            give_to_nobody(nobody)
            cases.append(("as nobody", as_nobody, nobody))
        return cases

    def test_program_runs_with_nothing(self):
        for name, launch, machine in self.launchers():
            with self.subTest(name):
                result = run_command(launch(vpc.command(machine, ["status"], target=probe())),
                                     machine.path)
                self.assertEqual((result.code, result.stderr), (0, ""), result)
                fields = status_fields(result.stdout)
                for field in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
                    self.assertEqual(int(fields[field], 16), 0, field)
                self.assertEqual(fields["NoNewPrivs"], "1")

    def test_vpc_keeps_only_what_tracing_needs(self):
        """Started by root, vpc gives up everything but reading and ending
        a program of another user and saving a directory of any owner."""
        if os.getuid() != 0:
            self.skipTest("vpc holds no capability when not started by root")
        machine = self.machine()
        result = vpc.run(machine, ["tracer"], target=probe())
        self.assertEqual((result.code, result.stderr), (0, ""), result)
        fields = status_fields(result.stdout)
        kept = sum(1 << cap for cap in TRACER_CAPABILITIES)
        for field in ("CapPrm", "CapEff", "CapBnd"):
            self.assertEqual(int(fields[field], 16), kept, field)
        for field in ("CapInh", "CapAmb"):
            self.assertEqual(int(fields[field], 16), 0, field)

    def test_program_is_root_only_of_its_own_namespace(self):
        """It sees itself as root, as ktqilnx expects; outside it is a user
        that is not root (nor, started by root, the root user's)."""
        for name, launch, machine in self.launchers():
            with self.subTest(name):
                result = run_command(launch(vpc.command(machine, ["ids"], target=probe())),
                                     machine.path)
                self.assertEqual((result.code, result.stderr), (0, ""), result)
                fields = status_fields(result.stdout)
                self.assertEqual(fields["Uid"].split(), ["0"] * 4)
                self.assertEqual(fields["Gid"].split(), ["0"] * 4)
                self.assertEqual(fields["Groups"], "")
                inside, outside, count = fields["uid_map"].split()
                self.assertEqual((inside, count), ("0", "1"))
                self.assertNotEqual(int(outside), 0)
                if name == "as nobody":
                    self.assertEqual(int(outside), NOBODY)

    def test_no_way_out(self):
        """Every way from the program to vpc or to this machine is refused
        by the kernel: vpc's memory and tracing (and, started by root, its
        signals), the sysrq trigger (opened for writing only), the I/O
        privilege whatever vpc answers to iopl and ioperm, /dev/port and the
        real /dev/mem, shrinking the memory vpc serves as /dev/mem (vpc has
        it mapped), module loads, new user namespaces, and files that would
        run set-ID as the user who started vpc."""
        for name, launch, machine in self.launchers():
            with self.subTest(name):
                result = run_command(launch(vpc.command(machine, ["escape"], target=probe())),
                                     machine.path)
                outcomes = refusals(result.stdout)
                self.assertEqual(sorted(outcomes), sorted(ESCAPES), result)
                expected = {attempt: True for attempt in ESCAPES}
                if name == "as nobody":
                    # vpc and the program are the same user's processes.
                    expected["signal vpc"] = False
                self.assertEqual(outcomes, expected, result.stdout)
                self.assertEqual(result.code, 0 if name != "as nobody" else 1, result)
                self.assertFalse(machine.has_file("vpcprobe-setid"))

    def test_files_land_as_the_user_who_started_vpc(self):
        """The program's working directory is its own: it replaces a file
        of the user's, and what it writes belongs to that user."""
        for name, launch, machine in self.launchers():
            with self.subTest(name):
                owner = os.stat(machine.path).st_uid
                machine.write_region("primary", machine.image())
                os.chown(machine.path + "/primary.rom", owner, owner)
                machine._write("old.rom", b"old")
                os.chown(machine.path + "/old.rom", owner, owner)
                os.chmod(machine.path, 0o700)
                for saved in ("new.rom", "old.rom"):
                    result = run_command(launch(vpc.command(machine, ["/q", "/s:" + saved])),
                                         machine.path)
                    self.assertEqual(result.code, 0, result)
                    info = os.stat(os.path.join(machine.path, saved))
                    self.assertEqual((info.st_uid, info.st_gid), (owner, owner))
                    self.assertEqual(machine.file(saved), machine.region("primary"))

    def test_refuses_when_it_cannot_make_the_program_a_user_of_its_own(self):
        """Root of a user namespace that maps only root is no root of this
        machine: vpc cannot hand the program another user and runs
        nothing."""
        if shutil.which("unshare") is None:
            self.skipTest("unshare (util-linux) is not installed")
        machine = self.valid_machine()
        result = run_command(["unshare", "--user", "--map-root-user"] +
                             vpc.command(machine, ["/s:x.rom"]), machine.path)
        self.assertEqual((result.code, result.stdout), (FAILURE, ""), result)
        self.assertIn("vpc: cannot map the program's user", result.stderr)
        self.assertFalse(machine.has_file("x.rom"))

    def test_temporary_directories_are_the_programs_own(self):
        """A save to /tmp, /var/tmp or /dev/shm lands in an empty directory
        of the run's own that goes with it, never on this computer."""
        machine = self.valid_machine()
        for place in ("/tmp", "/var/tmp", "/dev/shm"):
            with self.subTest(place):
                path = os.path.join(place, "ktqi-vpc-left-%d.rom" % os.getpid())
                self.addCleanup(lambda path=path: os.path.exists(path) and os.remove(path))
                result = vpc.run(machine, ["/s:" + path])
                self.assertEqual((result.code, result.stderr), (0, ""), result)
                self.assertFalse(os.path.exists(path))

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
                self.assertRun(result, 0, "", VPC_RESET)
                self.assertEqual([e["name"] for e in machine.log()], ["reset"])
                self.assertTrue(machine.has_file("state"))

    def test_reset_without_sync_is_noted(self):
        machine = self.machine()
        result = vpc.run(machine, ["reset-nosync"], target=probe())
        self.assertRun(result, 0, "",
                       "vpc: the program reset the machine without a sync first\n" + VPC_RESET)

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
        unlocked page private again with its bytes; its frame shown as a
        locked page mapped once in /proc/kpageflags and /proc/kpagecount
        while it is locked. The probe reads the buffer address through
        /dev/mem, which only the permissive kernel allows."""
        for address in ("0x4000000", "0x90000000"):
            with self.subTest(address=address):
                result = vpc.run(self.machine(), ["calls", address],
                                 options=vpc.PERMISSIVE + ["--buffer-address", address],
                                 target=probe())
                self.assertRun(result, 0, "ok\n")

    def test_buffer_at_every_offset_of_its_page(self):
        """The heap puts ktqilnx's locked block at any offset into a page,
        and the range may end inside the page the buffer is carved from:
        that page is shared with the machine's memory wherever it lies."""
        result = vpc.run(self.machine(), ["offsets", "0x4000000"], options=vpc.PERMISSIVE,
                         target=probe())
        self.assertRun(result, 0, "ok\n")

    def test_devmem_of_each_kernel(self):
        """/dev/mem read and mapped in every way at the edges of the memory
        map: the strict kernel (the default) as STRICT_DEVMEM builds it, RAM
        above 1 MB refused whole (a read that reaches into it reads nothing
        and leaves the position), conventional RAM read as zeros but mapped
        as it is, the first page and the areas from 640 KB to 1 MB open; the
        permissive one shows everything."""
        conf = [poke(0x0, b"PAGE0"), poke(0x1000, b"CONV"), poke(0x9FFF8, b"ENDOFLOW"),
                poke(0xA0000, b"VIDEOMEM"), poke(0x100000, b"ABOVE1MB"),
                poke(0x4000000, b"BUFFERPG")]
        for (kernel, options), expected in zip(vpc.KERNELS,
                                               (DEVMEM_STRICT, DEVMEM_PERMISSIVE)):
            with self.subTest(kernel=kernel):
                result = vpc.run(self.machine(conf=conf), ["devmem"], options=options,
                                 target=probe())
                self.assertRun(result, 0, expected)

    def test_privilege_requests(self):
        machine = self.machine()
        self.assertRun(vpc.run(machine, ["iopl"], target=probe()), 0,
                       "iopl=0 ioperm=0\n")
        self.assertRun(vpc.run(machine, ["iopl"], options=["--refuse", "iopl"],
                               target=probe()), 0, "iopl=-1 ioperm=-1\n")


class LinksInTheMachineDirectory(harness.MachineTestCase):
    """The program may leave symbolic links in its working directory, the
    machine directory, under any name vpc reads or writes there. vpc, which
    saves as root, follows none of them."""

    def witness(self, name, data=b"witness"):
        path = os.path.join(self.machine().path, name)
        with open(path, "wb") as out:
            out.write(data)
        return path

    def test_a_linked_region_is_refused_at_the_load(self):
        """A file of this computer's, of a region's size, would otherwise
        become the flash that the next program saves."""
        machine = self.valid_machine()
        secret = self.witness("secret", b"s" * machine.rom_size)
        os.remove(os.path.join(machine.path, "primary.rom"))
        os.symlink(secret, os.path.join(machine.path, "primary.rom"))
        result = vpc.run(machine, ["/s:x.rom"])
        self.assertEqual((result.code, result.stdout), (FAILURE, ""), result)
        self.assertIn("primary.rom", result.stderr)
        self.assertFalse(machine.has_file("x.rom"))

    def test_links_left_during_a_run_are_replaced_not_written(self):
        """While the update waits for its second piece, links appear where
        the save stages its files and in place of primary.rom; the save then
        writes none of their targets and leaves regular files."""
        machine = self.machine(conf=SMALL)
        run, image = update_from_two_pieces(machine)
        names = [".ktqi-save.%d" % i for i in range(4)] + [".ktqi-save.list", "primary.rom"]
        targets = {}
        for name in names:
            targets[name] = self.witness(name.lstrip("."))
            path = os.path.join(machine.path, name)
            if os.path.lexists(path):
                os.remove(path)
            os.symlink(targets[name], path)
        run.type(b"k")
        self.assertEqual(run.finish(), 0, run.shown[-400:])
        for name, target in targets.items():
            with open(target, "rb") as witness:
                self.assertEqual(witness.read(), b"witness", name)
            self.assertEqual(os.stat(target).st_mode & 0o7777, 0o644, name)
        self.assertFalse(os.path.islink(os.path.join(machine.path, "primary.rom")))
        self.assertEqual(machine.region("primary"), image)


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

    def test_a_program_killed_while_vpc_serves_it(self):
        """A SIGKILL of the program from outside is the program's end, also
        when it comes while vpc serves one of its port writes."""
        for attempt in range(12):
            with self.subTest(attempt=attempt):
                machine = self.machine()
                run = subprocess.Popen(vpc.command(machine, ["spin"], target=probe()),
                                       cwd=machine.path, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertEqual(run.stdout.readline(), b"spinning\n")
                with open("/proc/%d/task/%d/children" % (run.pid, run.pid)) as children:
                    program, = children.read().split()
                os.kill(int(program), signal.SIGKILL)
                _, stderr = run.communicate(timeout=vpc.TIMEOUT_SECONDS)
                self.assertEqual((run.returncode, stderr.decode()),
                                 (128 + signal.SIGKILL,
                                  "vpc: the program was killed by signal 9 (Killed)\n"))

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
                        ["--buffer-address", "0x1000"], ["--bogus", "1"],
                        ["--devmem", "relaxed"]):
            with self.subTest(options=options):
                result = vpc.run(machine, ["status"], options=options, target=probe())
                self.assertEqual((result.code, result.stdout), (FAILURE, ""), result)
                self.assertIn("usage: vpc", result.stderr)

        result = vpc.run(machine, [], target=os.path.join(machine.path, "missing"))
        self.assertEqual((result.code, result.stdout), (FAILURE, ""), result)
        self.assertIn("cannot open", result.stderr)


def signal_bits(signals):
    return sum(1 << (number - 1) for number in signals)


class CallersSignals(harness.MachineTestCase):
    """The program starts as one started from the caller's shell would:
    with the caller's signal mask and ignored signals, and no handler of
    vpc's."""

    def test_the_program_has_the_callers_signals(self):
        """(what the caller blocks, what it ignores)."""
        cases = [((), ()), ((signal.SIGUSR1,), (signal.SIGHUP,)),
                 ((signal.SIGINT, signal.SIGTERM), (signal.SIGQUIT, signal.SIGPIPE))]
        for blocked, ignored in cases:
            with self.subTest(blocked=blocked, ignored=ignored):
                machine = self.machine()

                def caller():
                    # What this Python process ignores itself.
                    for number in (signal.SIGPIPE, signal.SIGXFSZ):
                        signal.signal(number, signal.SIG_DFL)
                    for number in ignored:
                        signal.signal(number, signal.SIG_IGN)
                    signal.pthread_sigmask(signal.SIG_SETMASK, blocked)

                completed = subprocess.run(
                    vpc.command(machine, ["status"], target=probe()), cwd=machine.path,
                    stdin=subprocess.DEVNULL, capture_output=True, preexec_fn=caller,
                    restore_signals=False, timeout=vpc.TIMEOUT_SECONDS)
                self.assertEqual((completed.returncode, completed.stderr), (0, b""),
                                 completed)
                fields = status_fields(completed.stdout.decode())
                self.assertEqual(int(fields["SigBlk"], 16), signal_bits(blocked))
                self.assertEqual(int(fields["SigIgn"], 16), signal_bits(ignored))

    def test_an_interrupt_at_the_piece_prompt_ends_the_program(self):
        """An interrupt sent to ktqilnx while it waits for the next piece,
        its standard input a pipe, ends it at once with that signal; the
        flash keeps what it held."""
        machine = self.machine()
        before = machine.image(seed=1)
        machine.write_region("primary", before)
        image = machine.image(seed=3)
        machine._write("IMG.001", image[:len(image) // 2])
        machine._write("IMG.002", image[len(image) // 2:])
        run = subprocess.Popen(vpc.command(machine, ["/i:IMG.001"]), cwd=machine.path,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
        shown = b""
        while prompt(2).encode() not in shown:
            data = os.read(run.stdout.fileno(), 65536)
            self.assertTrue(data, shown)
            shown += data
        with open("/proc/%d/task/%d/children" % (run.pid, run.pid)) as children:
            program, = children.read().split()
        os.kill(int(program), signal.SIGINT)
        # Held, the interrupt would let the key through and the update on.
        stdout, stderr = run.communicate(b"k", timeout=vpc.TIMEOUT_SECONDS)
        self.assertEqual((run.returncode, stderr.decode()),
                         (128 + signal.SIGINT,
                          "vpc: the program was killed by signal 2 (Interrupt)\n"))
        self.assertEqual(machine.region("primary"), before)


class Places(harness.MachineTestCase):
    """The build tree, the machine directory and the working directory may
    lie anywhere: under /tmp, /var/tmp or /dev/shm, on a path with blanks,
    behind a symbolic link."""

    def place(self, case):
        base = tempfile.mkdtemp(prefix="ktqi-vpc-places-",
                                dir={"tmp": "/tmp", "var": "/var/tmp",
                                     "shm": "/dev/shm"}[case[:3]])
        self.addCleanup(shutil.rmtree, base, True)
        if case.endswith("blanks"):
            base = os.path.join(base, "a b  c")
            os.mkdir(base)
        if case.endswith("link"):
            real = tempfile.mkdtemp(prefix="ktqi-vpc-linked ", dir="/var/tmp")
            self.addCleanup(shutil.rmtree, real, True)
            os.symlink(real, os.path.join(base, "link"))
            base = os.path.join(base, "link")
        return base

    def test_a_save_wherever_the_directories_lie(self):
        for case in ["tmp", "var", "shm", "tmp blanks", "tmp link", "var link blanks"]:
            with self.subTest(case):
                base = self.place(case)
                tree = os.path.join(base, "build tree", "bin")
                os.makedirs(tree)
                for name in ("vpc", "ktqilnx"):
                    shutil.copy(os.path.join(bin_dir(), name), tree)
                machine = Machine(os.path.join(base, "machine dir"))
                machine.write_region("primary", machine.image(seed=5))
                work = os.path.join(base, "work dir")
                os.mkdir(work)
                command = [os.path.join(tree, "vpc"), "--machine", "../machine dir", "--",
                           os.path.join(tree, "ktqilnx"), "/s:saved.rom"]
                result = run_command(command, work)
                self.assertEqual((result.code, result.stderr), (0, ""), result)
                with open(os.path.join(work, "saved.rom"), "rb") as saved:
                    self.assertEqual(saved.read(), machine.region("primary"))


if __name__ == "__main__":
    import unittest
    unittest.main()
