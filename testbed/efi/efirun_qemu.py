"""efirun's QEMU: the emulator's command line and lifetime, what it hears
from the guest (the console and the guest's events), and the work
directory each boot's files lie in."""

import ctypes
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time

import workdir

HERE = os.path.dirname(os.path.abspath(__file__))
# efirun and its modules, which lie together.
SOURCES = ("efirun", "efirun_qemu.py", "efirun_exchange.py", "efirun_image.py",
           "efirun_kept.py", "efirun_runs.py")

OVMF_CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"
# Guards against a hung boot or run only; nothing depends on the timing.
BOOT_TIMEOUT = float(os.environ.get("KTQI_EFIRUN_BOOT_TIMEOUT", "180"))
RUN_TIMEOUT = float(os.environ.get("KTQI_EFIRUN_RUN_TIMEOUT", "900"))
# The console marks cut the console into the runs' outputs; what happens in
# a run reaches efirun as the guest's events (testbed/efi/hostsignal.h).
MARK = b"KTQIMARK"
FOLLOWED_MARK = re.compile(rb"KTQIMARK (RUN|SENT) (\d+)\r|KTQIMARK (END) (\d+) ")
RUN_EVENT = re.compile(rb"KTQI-([A-Z-]+) (\d+)(?: (.*))?")
# The events that end a save the driver announced.
SAVE_ENDS = ("SAVED", "SAVE-FAILED", "RESET", "END")
PR_SET_PDEATHSIG = 1


def bin_dir():
    return os.environ.get("KTQI_BIN_DIR", HERE)


def find_program(name):
    for directory in (bin_dir(), HERE):
        path = os.path.join(directory, name)
        if os.path.exists(path):
            return path
    raise SystemExit("efirun: %s not found in %s or %s" % (name, bin_dir(), HERE))


def drop_work(work, keep=False):
    """Removes a work directory, or with keep leaves it for a look when
    KTQI_EFIRUN_KEEP is set."""
    kept = workdir.drop_work(work, keep and bool(os.environ.get("KTQI_EFIRUN_KEEP")))
    if kept:
        sys.stderr.write("efirun: kept %s\n" % kept)


def end_with_efirun(efirun=os.getpid()):
    """In QEMU's process before its exec: an efirun killed outright takes
    QEMU with it (also one killed before the request took hold)."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != efirun:
        os._exit(1)


def qemu_command(image, vars_copy, debug_path):
    """QEMU for one boot; a kept boot resumes only under the same command
    line (see kept_boot)."""
    return [
        "qemu-system-i386",
        "-machine", "q35,smm=on,accel=tcg",
        "-m", "1024",
        # Nothing of this computer reaches the guest: no default device,
        # no network, no host device, only copies of the firmware and disk.
        # A guest reset ends QEMU. QEMU runs in the runners' sandbox as an
        # unprivileged user without capabilities (efisandbox), and its own
        # filter keeps it from starting programs.
        "-nodefaults",
        "-display", "none", "-vga", "none", "-monitor", "none",
        "-serial", "stdio",
        "-no-reboot", "-net", "none",
        "-sandbox", "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny",
        "-global", "driver=cfi.pflash01,property=secure,value=on",
        "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + OVMF_CODE,
        "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy,
        # The disks are copies that outlive no boot: a flush from the guest
        # (the FAT driver flushes every file it writes) need not reach the
        # host's disk.
        "-drive", "file=%s,format=raw,if=none,id=disk,cache=unsafe" % image,
        "-device", "ide-hd,drive=disk,bus=ide.0",
        "-chardev", "file,id=debug,path=" + debug_path,
        "-device", "isa-debugcon,chardev=debug,iobase=0x402",
    ]


class Boot:
    """QEMU with the image; answers the prompt that holds the startup script
    back and the program's key waits, and notes where each run stands."""

    def __init__(self, work, image, items, disks=(), vars_source=OVMF_VARS, incoming=None,
                 control=None):
        """items: the runs by number (a list, or a dict that grows while a
        serving boot runs); disks: raw disk images behind the FAT one;
        incoming: a descriptor of a kept boot's state to resume instead of
        booting; control: the path of a QMP socket to open."""
        self.items = items
        self.console = bytearray()
        self.debug_path = os.path.join(work, "debug.log")
        self.debug_seen = 0
        self.current = None          # the run in progress, by its events
        self.console_current = None  # ... by the console, in a boot without the driver
        self.run_started = None
        self.prompt_answered = incoming is not None
        self.aborted = {}            # run index -> note
        self.events = {}             # run index -> [(kind, text)] in order
        self.heard = False           # the startup script runs
        self.marks_seen = 0
        self.console_sent = None
        self.last_sent = None
        self.receiving = False
        self.errors = ""
        vars_copy = os.path.join(work, "vars.fd")
        shutil.copy(vars_source, vars_copy)
        open(self.debug_path, "wb").close()
        extra = disk_options(disks)
        if incoming is not None:
            extra += ["-incoming", "fd:%d" % incoming]
        if control is not None:
            extra += ["-qmp", "unix:%s,server=on,wait=off" % control]
        # Every file QEMU opens but the firmware's lies in work, which the
        # sandbox lends it.
        self.process = subprocess.Popen(
            [find_program("efisandbox"), work] +
            qemu_command(image, vars_copy, self.debug_path) + extra,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            pass_fds=() if incoming is None else (incoming,), preexec_fn=end_with_efirun)
        os.set_blocking(self.process.stdout.fileno(), False)

    def type_key(self, byte):
        # The program ignores which key it gets. A printable character goes
        # as it is; anything else as Enter, because the serial terminal
        # drops some control bytes and holds an escape back for a sequence.
        key = bytes([byte]) if 0x20 <= byte <= 0x7E else b"\r"
        try:
            self.process.stdin.write(key)
            self.process.stdin.flush()
        except OSError:
            pass

    def follow_console(self):
        # Runs start and end in script order; only whole marks count (the
        # number of "RUN 12" may arrive after its "1").
        for match in FOLLOWED_MARK.finditer(self.console, self.marks_seen):
            self.marks_seen = match.end()
            self.heard = True
            kind, n = match.group(1) or match.group(3), int(match.group(2) or match.group(4))
            if kind == b"RUN":
                self.console_current = n
                if self.current is None:
                    self.run_started = time.monotonic()
            elif self.console_current == n:
                self.console_current = None
            if kind == b"SENT":
                self.console_sent = n
        if not self.prompt_answered and b"to skip" in self.console:
            self.prompt_answered = True
            self.type_key(0x0D)

    def follow_debug(self):
        with open(self.debug_path, "rb") as debug:
            debug.seek(self.debug_seen)
            data = debug.read()
        end = data.rfind(b"\n") + 1
        self.debug_seen += end
        for line in data[:end].split(b"\n"):
            self.heard = True
            if line == b"KTQI-RECEIVING":
                self.receiving = True
                continue
            event = RUN_EVENT.fullmatch(line)
            if event is None:
                continue
            kind, n = event.group(1).decode(), int(event.group(2))
            text = (event.group(3) or b"").decode("latin-1")
            if kind == "SENT":
                self.last_sent = n
                continue
            self.events.setdefault(n, []).append((kind, text))
            if kind == "RUN":
                self.current, self.run_started = n, time.monotonic()
            elif kind in ("END", "RESET", "REFUSED") and self.current == n:
                self.current = None
            elif kind == "WAITKEY":
                self.answer_key_wait(n)

    def answer_key_wait(self, n):
        item = self.items.get(n) if isinstance(self.items, dict) else (
            self.items[n] if n < len(self.items) else None)
        if item is None:
            return
        if item.keys:
            self.type_key(item.keys.pop(0))
        else:
            self.abort("the program waited for a key, and its input has none left")

    def kinds(self, n):
        return [kind for kind, _ in self.events.get(n, [])]

    def event_text(self, n, kind):
        """The text of run n's last event of kind, or None."""
        texts = [text for k, text in self.events.get(n, []) if k == kind]
        return texts[-1] if texts else None

    def half_saved(self, n):
        """Whether run n's copy was left half written: a save announced and
        never ended."""
        saves = [kind for kind in self.kinds(n) if kind == "SAVING" or kind in SAVE_ENDS]
        return bool(saves) and saves[-1] == "SAVING"

    def cut(self):
        """The first run after which the boot went no further, or None."""
        ends = [n for n in self.events if "RESET" in self.kinds(n)] + list(self.aborted)
        return min(ends) if ends else None

    def abort(self, note):
        current = self.current if self.current is not None else self.console_current
        if current is not None:
            self.aborted[current] = note
        self.process.kill()

    def wait(self, done=lambda: False):
        """Follows the boot until it ends, or until done() holds; True while
        the emulator still runs."""
        started = time.monotonic()
        stdout = self.process.stdout.fileno()
        while not done():
            ready, _, _ = select.select([stdout], [], [], 0.02)
            if ready:
                try:
                    data = os.read(stdout, 65536)
                except BlockingIOError:
                    data = b""
                if data:
                    self.console += data
                    self.follow_console()
                elif self.process.poll() is not None:
                    break
            self.follow_debug()
            now = time.monotonic()
            if self.current is not None or self.console_current is not None:
                if now - self.run_started > RUN_TIMEOUT:
                    self.abort("the run took longer than %d s" % RUN_TIMEOUT)
            elif not self.heard and now - started > BOOT_TIMEOUT:
                self.abort("the firmware did not reach the startup script")
            if self.process.poll() is not None and not ready:
                break
        if self.process.poll() is None and done():
            return True
        self.process.wait()
        self.follow_debug()
        self.errors = self.process.stderr.read().decode(errors="replace")
        return False

    def answer_prompt(self):
        """Follows the console of a boot that comes up unattended until the
        startup prompt is answered, so that it waits for no countdown."""
        stdout = self.process.stdout.fileno()
        deadline = time.monotonic() + BOOT_TIMEOUT
        while not self.prompt_answered and self.process.poll() is None and \
                time.monotonic() < deadline:
            ready, _, _ = select.select([stdout], [], [], 0.1)
            if ready:
                try:
                    data = os.read(stdout, 65536)
                except BlockingIOError:
                    data = b""
                if not data:
                    return
                self.console += data
                self.follow_console()

    def forget_console(self):
        """Drops the console up to the last whole mark: a serving boot's
        console would otherwise grow with every run."""
        del self.console[:self.marks_seen]
        self.marks_seen = 0

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def disk_options(disks):
    options = []
    for n, disk in enumerate(disks):
        options += ["-drive", "file=%s,format=raw,if=none,id=raw%d,cache=unsafe" % (disk, n),
                    "-device", "ide-hd,drive=raw%d,bus=ide.%d" % (n, n + 1)]
    return options
