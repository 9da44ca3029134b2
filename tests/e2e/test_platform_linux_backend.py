"""What only the Linux build does, on the shipped ktqilnx under vpc: the
memory device, the I/O privilege and the buffer lock refused, the
communication buffer found by its marker and random tag (through the page
map or by the scan) or, where the kernel refuses to read RAM, through the
page map and the kernel's page flags, no command once the buffer has left
its page, the
reset after a sync, and the key wait on a terminal, a file and a pipe.
Every program here starts through vpc, never natively."""

import os
import struct
import subprocess

import harness
from harness import (CLOSE_INTERFACE, ERASING_FLASH, INIT_MEMORY, LOAD_DRIVER,
                     NO_FLASH_INFO, OPEN_MEMORY, READ_FAILED, READING_FLASH, VPC_RESET,
                     WRITING_FLASH, banner, erase_block_failed, erase_progress,
                     file_progress, flash_read_progress, kilobytes, pass_lines, passes,
                     progress_done, progress_start, read_block_failed, read_with_prompts,
                     write_block_failed)
from harness.engine import SMALL, SMALL_BLOCKS
from harness.runners import vpc

harness.only_runners("vpc")

OPEN, CLOSE = 0x20, 0x24
MARKER = b"$KTQLNX$"
DEFAULT_BUFFER = 0x04000000
# Scans never read the page at 0xFFFFF000; only the page map can name it.
TOP_PAGE = 0xFFFFF000
BELOW_2G = 0x60000000
ABOVE_2G = 0xC0000000
MOVED = " error: communication buffer moved in memory!\n"


def poke(address, data):
    return ("poke", "0x%X %s" % (address, data.hex().upper()))


def stdout_when(quiet, loud, direct):
    """What a run prints: the banner and everything, or under /q only the
    lines the backend prints straight to standard output."""
    return direct if quiet else banner() + loud


class Refusals(harness.MachineTestCase):
    """The kernel says no: each refusal ends the run with its own code and
    the backend's own line, also under /q, before any port is touched
    (except the open command that precedes the buffer)."""

    def test_refused_calls(self):
        cases = [
            ("devmem", OPEN_MEMORY, INIT_MEMORY, 32, []),
            ("iopl", " error getting I/O privilege level!\n",
             LOAD_DRIVER, 16, []),
            ("mlock", " error locking AllocPhysMem!\n", NO_FLASH_INFO, 36, [OPEN, CLOSE]),
        ]
        for what, direct, error, code, commands in cases:
            for quiet in (False, True):
                with self.subTest(refuse=what, quiet=quiet):
                    machine = self.valid_machine()
                    args = ["/q", "/s:out.rom"] if quiet else ["/s:out.rom"]
                    result = vpc.run(machine, args, options=["--refuse", what])
                    self.assertRun(result, code,
                                   stdout_when(quiet, direct + error, direct))
                    self.assertEqual([e["cmd"] for e in machine.log()], commands)
                    self.assertFalse(machine.has_file("out.rom"))


# How a lookup ends: the save goes through; no page found (36, no line of
# the backend's own); the scan stopped by the kernel at 1 MB.
FOUND, LOST, REFUSED = "found", "lost", "refused"
REFUSED_READ = " error reading /dev/mem!\n"


class BufferLookup(harness.MachineTestCase):
    """The firmware only works when the program hands it the physical page
    that really holds its buffer: a wrong page shows up as a failed read.
    Where /dev/mem shows the page, the run's signature there proves the page
    map's answer; where the kernel refuses to read RAM, the kernel's page
    flags for that frame must vouch for it, and a page map answer they do
    not vouch for leaves only the scan, which the kernel stops at 1 MB."""

    def check_lookup(self, machine, options, outcome):
        result = vpc.run(machine, ["/s:out.rom"], options=options)
        if outcome == FOUND:
            self.assertRun(result, 0, banner() + flash_read_progress(machine))
            self.assertEqual(machine.file("out.rom"), machine.region("primary"))
            self.assertEqual([e["cmd"] for e in machine.log()][-1], CLOSE)
            return
        line = REFUSED_READ if outcome == REFUSED else ""
        self.assertRun(result, 36, banner() + line + NO_FLASH_INFO)
        self.assertEqual([e["cmd"] for e in machine.log()], [OPEN, CLOSE])
        self.assertFalse(machine.has_file("out.rom"))

    def test_lookup(self):
        """(name, vpc options, extra machine.conf lines, outcome on the
        strict kernel, on the permissive one)."""
        decoys = [poke(DEFAULT_BUFFER - 0x3000, MARKER),
                  poke(DEFAULT_BUFFER - 0x2000, MARKER + b"\0\0\0\0"),
                  poke(DEFAULT_BUFFER - 0x1000, MARKER + b"\xde\xad\xbe\xef")]
        cases = [
            ("page map", [], [], FOUND, FOUND),
            ("scan", ["--refuse", "pagemap"], [], REFUSED, FOUND),
            ("scan near 2 GB", ["--refuse", "pagemap", "--buffer-address",
                                hex(BELOW_2G)], [], REFUSED, FOUND),
            # Offsets past 2 GB need 64-bit file offsets in a 32-bit program.
            ("scan past 2 GB", ["--refuse", "pagemap", "--buffer-address",
                                hex(ABOVE_2G)], [], REFUSED, FOUND),
            # Beyond the scan's reach: found through the page map alone.
            ("page map above the scan", ["--buffer-address", hex(TOP_PAGE)], [],
             FOUND, FOUND),
            # A page the page map names is taken only when it shows this
            # run's signature, or the kernel's flags show it as the
            # buffer's; the scan finds the buffer otherwise, if it can.
            ("page map names a foreign page",
             ["--pagemap-address", "0x200000"], [poke(0x200000, b"not a buffer")],
             REFUSED, FOUND),
            ("page map names an empty page", ["--pagemap-address", "0x5000000"], [],
             REFUSED, FOUND),
            ("page map names the F000 segment", ["--pagemap-address", "0xF0000"], [],
             REFUSED, FOUND),
            # Conventional memory, which the strict kernel reads as zeros.
            ("page map names a page below 640 KB", ["--pagemap-address", "0x90000"],
             [poke(0x90000, b"not a buffer")], REFUSED, FOUND),
            ("page map names the top page", ["--pagemap-address", hex(TOP_PAGE)], [],
             REFUSED, FOUND),
            ("page map names a page with the marker alone",
             ["--pagemap-address", "0x200000"], [poke(0x200000, MARKER)], REFUSED, FOUND),
            # The scan takes only the page with the marker and this run's tag.
            ("marker pages with other tags", ["--refuse", "pagemap"], decoys,
             REFUSED, FOUND),
            # No proof without the page flags, nor without frame numbers (a
            # program without CAP_SYS_ADMIN): the scan alone is left.
            ("page flags refused", ["--refuse", "kpageflags"], [], REFUSED, FOUND),
            ("page map without frames", ["--refuse", "frames"], [], REFUSED, FOUND),
            # Flags that vouch for a frame the page no longer holds.
            ("buffer moved during the proof", ["--pagemap-change-at-kpageflags"], [],
             REFUSED, FOUND),
            # A wrong page map answer is no way round a scan that cannot
            # reach the buffer.
            ("scan cannot reach it", ["--refuse", "pagemap", "--buffer-address",
                                      hex(TOP_PAGE)], [], REFUSED, LOST),
            ("page map names an empty page, scan cannot reach it",
             ["--pagemap-address", "0x5000000", "--buffer-address", hex(TOP_PAGE)], [],
             REFUSED, LOST),
            ("page map names the F000 segment, scan cannot reach it",
             ["--pagemap-address", "0xF0000", "--buffer-address", hex(TOP_PAGE)], [],
             REFUSED, LOST),
        ]
        for name, options, conf, strict, permissive in cases:
            for (kernel, kernel_options), outcome in zip(vpc.KERNELS, (strict, permissive)):
                with self.subTest(name, kernel=kernel):
                    self.check_lookup(self.valid_machine(conf=conf),
                                      kernel_options + options, outcome)


class BufferMoves(harness.MachineTestCase):
    """The page map gives the buffer's page another address in the middle
    of a run: the command that would have followed does not go out, nor
    does any other (the close neither), and the run ends with that
    command's failure after the backend's own line, also under /q; on
    either kernel, whichever proof took the address."""

    def update_machine(self):
        machine = self.machine(conf=SMALL)
        machine.write_region("primary", machine.image(seed=1))
        machine._write("new.rom", machine.image(seed=3))
        return machine

    def commands(self, args, options):
        """The commands of a run in which nothing moves."""
        machine = self.update_machine()
        self.assertEqual(vpc.run(machine, args, options=options).code, 0)
        return [e["cmd"] for e in machine.log()]

    def test_no_command_after_the_move(self):
        blocks = SMALL_BLOCKS
        update = self.commands(["/i:new.rom"], [])
        erases = [i for i, cmd in enumerate(update) if cmd == 0x22]
        writes = [i for i, cmd in enumerate(update) if cmd == 0x23]
        # Commands go out before the lock (the open) and after it; the
        # change comes after the N-th of the latter.
        cases = [
            ("before the fourth erase", ["/i:new.rom"], erases[3] - 1, 67,
             lambda m: banner() + file_progress(m.rom_size) +
             erase_progress(m, blocks[:4])[:-len(progress_done(ERASING_FLASH))] + MOVED +
             erase_block_failed(blocks[3][0]) + CLOSE_INTERFACE),
            ("before the 51st write", ["/i:new.rom"], writes[50] - 1, 68,
             lambda m: banner() + file_progress(m.rom_size) + erase_progress(m, blocks) +
             progress_start(WRITING_FLASH) +
             pass_lines(WRITING_FLASH, kilobytes(blocks)[:51], m) + MOVED +
             write_block_failed(blocks[3][0]) + CLOSE_INTERFACE),
            ("before the first read of /s", ["/s:out.rom"], 1, 66,
             lambda m: banner() + progress_start(READING_FLASH) +
             pass_lines(READING_FLASH, [blocks[0][0]], m) + MOVED +
             read_block_failed(blocks[0][0]) + CLOSE_INTERFACE),
            ("under /q", ["/q", "/i:new.rom"], erases[0] - 1, 67, lambda m: MOVED),
        ]
        for name, args, after, code, shown in cases:
            for kernel, options in vpc.KERNELS:
                with self.subTest(name, kernel=kernel):
                    expected_log = self.commands(args, options)[:after + 1]
                    machine = self.update_machine()
                    old = machine.region("primary")
                    result = vpc.run(machine, args,
                                     options=options + ["--pagemap-change-after", str(after)])
                    self.assertRun(result, code, shown(machine))
                    self.assertEqual([e["cmd"] for e in machine.log()], expected_log)
                    flash = machine.region("primary")
                    new = machine.image(seed=3)
                    if code == 67:
                        erased = blocks[len([c for c in expected_log if c == 0x22])][0]
                        start = erased - machine.rom_base
                        self.assertEqual(flash[:start], b"\xff" * start)
                        self.assertEqual(flash[start:], old[start:])
                    elif code == 68:
                        written = 50 * 1024
                        self.assertEqual(flash[:written], new[:written])
                        self.assertEqual(flash[written:], b"\xff" * (len(flash) - written))
                    else:
                        self.assertEqual(flash, old)


class Reboot(harness.MachineTestCase):

    def test_reset_after_sync(self):
        machine = self.valid_machine()
        result = vpc.run(machine, ["/r"])
        # vpc adds a line of its own to a reset that no sync preceded.
        self.assertRun(result, 0, banner(), VPC_RESET)
        log = machine.log()
        self.assertEqual(log[-1]["name"], "reset")
        self.assertEqual(log[-1]["port"], 0x64)
        self.assertEqual([e["cmd"] for e in log[:-1]], [OPEN, 0x21])


class KeyWait(harness.MachineTestCase):
    """The insert-disk prompt's key wait (a ROM file in pieces)."""

    def split_machine(self, pieces):
        """The new image in equal pieces NEW.001, NEW.002, ..."""
        machine = self.machine(conf=SMALL)
        machine.write_region("primary", machine.image(seed=1))
        image = machine.image(seed=2)
        size = len(image) // pieces
        for i in range(pieces):
            machine._write("NEW.%03d" % (i + 1), image[i * size:(i + 1) * size])
        return machine, image, size

    def expected(self, machine, size, pieces):
        prompts = {size * i: [i + 1] for i in range(1, pieces)}
        return banner() + read_with_prompts(machine.rom_size, prompts) + passes(machine)

    def run_with_file(self, machine, content):
        path = os.path.join(machine.path, "keys.txt")
        with open(path, "wb") as out:
            out.write(content)
        with open(path, "rb") as keys:
            completed = subprocess.run(
                vpc.command(machine, ["/i:NEW.001"]), cwd=machine.path,
                stdin=keys, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                timeout=vpc.TIMEOUT_SECONDS)
        return harness.Result.from_bytes(completed.stdout, completed.stderr,
                                         completed.returncode)

    def run_with_pipe(self, machine, content):
        completed = subprocess.run(
            vpc.command(machine, ["/i:NEW.001"]), cwd=machine.path, input=content,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=vpc.TIMEOUT_SECONDS)
        return harness.Result.from_bytes(completed.stdout, completed.stderr,
                                         completed.returncode)

    def test_keys_from_a_file_or_a_pipe(self):
        """Not a terminal: each wait takes one character, and says nothing
        on standard error about the terminal it did not find."""
        for run in (self.run_with_file, self.run_with_pipe):
            with self.subTest(run.__name__):
                machine, image, size = self.split_machine(4)
                result = run(machine, b"abc")
                self.assertRun(result, 0, self.expected(machine, size, 4))
                self.assertEqual(machine.region("primary"), image)

        # Two characters for three waits: the third meets the end of the
        # file, and with the last piece missing the run cannot go on.
        machine, image, size = self.split_machine(4)
        os.remove(os.path.join(machine.path, "NEW.004"))
        before = machine.region("primary")
        result = self.run_with_file(machine, b"ab")
        self.assertEqual((result.code, result.stderr), (49, ""), result)
        self.assertTrue(result.stdout.endswith(
            READ_FAILED), result)
        self.assertEqual(machine.region("primary"), before)

    def test_key_on_a_terminal(self):
        """Raw mode for one key: the interrupt character is read as the key
        instead of ending the program, nothing is echoed, keys typed after it
        are discarded, and the terminal gets its settings back. A terminal
        left non-blocking is polled until the key comes."""
        for nonblocking in (False, True):
            with self.subTest(nonblocking=nonblocking):
                self.check_key_on_a_terminal(nonblocking)

    def check_key_on_a_terminal(self, nonblocking):
        import fcntl
        import pty
        import termios
        import time
        import tty

        machine, image, size = self.split_machine(2)
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        os.set_blocking(slave, not nonblocking)
        before = termios.tcgetattr(slave)

        def controlling_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        process = subprocess.Popen(
            vpc.command(machine, ["/i:NEW.001"]), cwd=machine.path, stdin=slave,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
            preexec_fn=controlling_terminal)
        # The key goes in once the program has put the terminal into raw
        # mode; the deadline only guards against a hang.
        deadline = time.monotonic() + vpc.TIMEOUT_SECONDS
        while termios.tcgetattr(slave)[3] & termios.ICANON:
            self.assertIsNone(process.poll(), "ended before waiting for a key")
            self.assertLess(time.monotonic(), deadline, "never waited for a key")
            time.sleep(0.01)
        raw = termios.tcgetattr(slave)
        self.assertEqual(raw[3] & (termios.ECHO | termios.ISIG | termios.IEXTEN), 0)
        self.assertEqual(raw[0] & (termios.ICRNL | termios.IXON | termios.BRKINT), 0)
        self.assertEqual(raw[6][termios.VMIN], 1)
        interrupt = raw[6][termios.VINTR]
        if nonblocking:
            # Let the program find no key a few times first.
            time.sleep(0.3)
        os.write(master, interrupt + b"zzz")
        stdout, stderr = process.communicate(timeout=vpc.TIMEOUT_SECONDS)

        result = harness.Result.from_bytes(stdout, stderr, process.returncode)
        self.assertRun(result, 0, self.expected(machine, size, 2))
        self.assertEqual(machine.region("primary"), image)
        self.assertEqual(termios.tcgetattr(slave), before)
        # Nothing echoed back, nothing left unread.
        os.set_blocking(master, False)
        with self.assertRaises(BlockingIOError):
            os.read(master, 100)
        tty.setraw(slave)
        os.set_blocking(slave, False)
        with self.assertRaises(BlockingIOError):
            os.read(slave, 100)


class Deliverable(harness.MachineTestCase):

    def test_32_bit_static_executable(self):
        path = vpc.program()
        with open(path, "rb") as f:
            header = f.read(52)
            ident, machine_type = header[:16], struct.unpack_from("<H", header, 18)[0]
            phoff, = struct.unpack_from("<I", header, 28)
            phentsize, phnum = struct.unpack_from("<HH", header, 42)
            f.seek(phoff)
            types = [struct.unpack_from("<I", f.read(phentsize))[0] for _ in range(phnum)]
        self.assertEqual(ident[:5], b"\x7fELF\x01")  # 32-bit
        self.assertEqual(machine_type, 3)            # EM_386
        PT_DYNAMIC, PT_INTERP = 2, 3
        self.assertNotIn(PT_INTERP, types)
        self.assertNotIn(PT_DYNAMIC, types)
        described = subprocess.run(["file", "-b", path], stdout=subprocess.PIPE,
                                   check=True).stdout.decode()
        self.assertIn("ELF 32-bit", described)
        self.assertIn("Intel 80386", described)
        self.assertIn("statically linked", described)


if __name__ == "__main__":
    import unittest
    unittest.main()
