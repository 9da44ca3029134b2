"""efirun's runs: boots of their own and serving boots, each run's result
from the guest's events and output, the saves into the machine
directories, and the locks and stop signals around them."""

import errno
import os
import re
import signal
import subprocess
import threading

import machinedir
from efirun_qemu import Boot, MARK, drop_work
from efirun_exchange import (EXCHANGE_ENTRIES, EXCHANGE_HEADER, EXCHANGE_REQUEST, EXCHANGE_SIZE,
                             exchange_files, exchange_message, machine_files, new_exchange,
                             read_message, request_taken)
from efirun_image import (IMAGE_LIMIT, Item, build_image, item_room, run_directories, run_lines,
                          run_tool, script_bytes, serving_image)
from efirun_kept import drop_kept, kept_boot, resume_kept
from workdir import new_work

MACHINE_FILES = ("machine.conf", "state", "primary.rom", "secondary.rom", "diag.rom",
                 "commands.log")
SAVE_ORDER = ("primary.rom", "secondary.rom", "diag.rom", "state", "commands.log")
LOADED_FILES = ("machine.conf", "state", "primary.rom", "secondary.rom", "diag.rom")
STATUS_REFUSED = 125
STATUS_ABORTED = 124


def copy_back(work, image, copy, item):
    """Saves what the runs left in the copy (its path on the image, as
    "runs/3") into the item's directory; a message when that failed."""
    listing = subprocess.run(["mdir", "-b", "-i", image, "::/" + copy],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if listing.returncode != 0 or not listing.stdout.strip():
        return None
    back = os.path.join(work, "back", copy.replace("/", "-"))
    os.makedirs(back)
    run_tool(["mcopy", "-s", "-n", "-o", "-m", "-i", image, "::/%s/*" % copy, back + "/"])
    files = []
    for root, _, names in os.walk(back):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as copied:
                files.append((os.path.relpath(path, back), copied.read()))
    return save_copy(item, files)


def save_copy(item, files):
    """Saves files ((name relative to the directory, bytes)) into the item's
    directory as one step; a message when that failed."""
    # In the order of the other runners' saves, so that a failure names the
    # same file.
    files.sort(key=lambda file: (SAVE_ORDER.index(file[0]) if file[0] in SAVE_ORDER
                                 else len(SAVE_ORDER), file[0]))
    with held_stop_signals():
        try:
            machinedir.save(item.machine, files)
        except machinedir.MachineDirError as error:
            return "cannot save the machine: %s" % error
    return None


def console_text(data):
    """What the program wrote: the console puts a carriage return behind
    every line feed."""
    return data.replace(b"\n\r", b"\n")


def section(console, start, end):
    """The console bytes between the line that holds start and the line
    that begins with end, or None."""
    begin = console.find(start)
    if begin < 0:
        return None
    begin = console.find(b"\n", begin) + 1
    finish = console.find(end, begin)
    return console[begin:] if finish < 0 else console[begin:finish]


def mark(kind, n):
    # The carriage return ends the echoed line, so run 1 never matches 10.
    return b"%s %s %d%s" % (MARK, kind, n, b" " if kind == b"END" else b"\r")


def collect(console, boot, n, item):
    """The result of run n from its events and its output on the console,
    or None if it never ended."""
    kinds = boot.kinds(n)
    if "REFUSED" in kinds:
        return refusal(item, boot.event_text(n, "REFUSED"))
    output = run_output(console, n) if console.find(mark(b"RUN", n)) >= 0 else b""
    if "SAVE-FAILED" in kinds:
        return (output, ("efirun: the test driver could not write the machine directory "
                         "back: %s\n" % in_directory(item, boot.event_text(n, "SAVE-FAILED"))
                         ).encode("latin-1", "replace"), STATUS_ABORTED)
    if "RESET" in kinds:
        return (output, b"efirun: machine reset\n", 0)
    if n in boot.aborted:
        return (output, b"efirun: %s\n" % boot.aborted[n].encode(), STATUS_ABORTED)
    if "END" in kinds:
        return (output, b"", int(boot.event_text(n, "END"), 0))
    if not item.driver:
        # No driver, no events: the shell's status is all there is.
        status = re.search(rb"%s(0x[0-9A-Fa-f]+|\d+)" % re.escape(mark(b"END", n)), console)
        if status:
            return (output, b"", int(status.group(1), 0))
    return None


def run_output(console, n):
    return console_text(section(console, mark(b"RUN", n), mark(b"END", n)))


def ran_program(boot, console, n, item):
    """Whether run n started the program on its machine (without the
    driver, whether the script got to it)."""
    if item.driver:
        return "RUN" in boot.kinds(n)
    return console.find(mark(b"RUN", n)) >= 0


def save_failed(boot, n):
    """Whether the driver could not write run n's copy back."""
    return "SAVE-FAILED" in boot.kinds(n)


def broken_copy(item):
    """Why a directory is not saved when the driver could not write one of
    its runs back: the copy is not what the runs left."""
    return "cannot save the machine: %s: the test driver could not write another run on " \
        "it back" % item.machine


def half_copy(item):
    """Why a directory is not saved when the boot ended while the driver
    wrote one of its runs back."""
    return "cannot save the machine: %s: the boot ended while the test driver wrote it " \
        "back" % item.machine


def in_directory(item, message):
    """The driver's message with the item's directory in front: it names the
    file inside the directory, as in "machine.conf:3: unknown key 'x'", or
    none when it is about the whole machine."""
    separator = "/" if re.match(r"(%s)[:]" % "|".join(
        re.escape(name) for name in MACHINE_FILES), message) else ": "
    return "%s%s%s" % (item.machine, separator, message)


def refusal(item, message):
    """The result of a run whose machine the driver refused with message."""
    return (b"", ("efirun: %s\n" % in_directory(item, message)).encode("latin-1"),
            STATUS_REFUSED)


def boot_items(items):
    """Runs items in one boot. Returns the items that did not get their
    turn because an earlier run reset the machine or had to be stopped,
    for another boot."""
    stop_if_asked()
    work = new_work("efirun-")
    try:
        image = build_image(work, items)
        boot = Boot(work, image, items)
        try:
            boot.wait()
        except BaseException:
            boot.process.kill()
            boot.process.wait()
            raise
        console = bytes(boot.console)
        cut = boot.cut()
        last = cut if cut is not None else len(items) - 1
        ran = set()
        for n, item in enumerate(items[:last + 1]):
            item.result = collect(console, boot, n, item)
            if ran_program(boot, console, n, item):
                ran.add(n)
        directories = run_directories(items)
        broken = {directories[n] for n in ran if save_failed(boot, n)}
        half = {directories[n] for n in ran if boot.half_saved(n)}
        for n in sorted({directories[n] for n in ran}):
            first = items[directories.index(n)]
            if n in broken:
                failure = broken_copy(first)
            elif n in half:
                failure = half_copy(first)
            else:
                failure = copy_back(work, image, "runs/%d" % n, first)
            if failure is not None:
                for number, item in enumerate(items):
                    if directories[number] == n and item.result is not None and \
                            not save_failed(boot, number):
                        note_failed_save(item, failure)
        for item in items[:last + 1]:
            if item.result is None:
                note = "the boot ended before the run finished"
                if boot.errors.strip():
                    note += ": " + boot.errors.strip()
                item.result = (b"", ("efirun: %s\n" % note).encode(), STATUS_ABORTED)
        return items[last + 1:]
    finally:
        drop_work(work, keep=True)


def note_failed_save(item, failure):
    stdout, stderr, code = item.result
    if code == STATUS_REFUSED:
        return
    ending = ("the program reset the machine" if stderr == b"efirun: machine reset\n"
              else "the program exited with %d" % code)
    item.result = (stdout, stderr + ("efirun: %s (%s)\n" % (failure, ending)).encode(
        "latin-1", "replace"), STATUS_REFUSED)


STOP_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)


class Stopped(BaseException):
    def __init__(self, number):
        super().__init__(number)
        self.number = number


def on_stop_signal(number, frame):
    raise Stopped(number)


# Stop signals that came while a save ran, oldest first.
deferred_stops = []


class held_stop_signals:
    """A save runs to its end, and a stop signal that came meanwhile changes
    nothing of it: the runs it saved keep their results, as in the other
    runners, and the signal stops efirun only before another boot
    (stop_if_asked)."""

    def __enter__(self):
        signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)

    def __exit__(self, *exc):
        while True:
            info = signal.sigtimedwait(STOP_SIGNALS, 0)
            if info is None:
                break
            deferred_stops.append(info.si_signo)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)


def stop_if_asked():
    if deferred_stops:
        raise Stopped(deferred_stops[0])


def hold_machines(items, wait):
    """Locks every machine directory of the items (in one order, so that
    waiting runs never wait for each other in a circle) and completes or
    discards what a killed run left of a save. Items whose directory is in
    use or broken get their refusal as result. Returns the descriptors to
    close at the end."""
    held, refused = [], {}
    for directory in sorted({os.path.realpath(item.machine) for item in items}):
        try:
            fd = machinedir.lock(directory, wait)
        except machinedir.MachineDirError as error:
            refused[directory] = str(error)
            continue
        held.append(fd)
        try:
            machinedir.recover(directory)
        except machinedir.MachineDirError as error:
            refused[directory] = str(error)
            continue
        # As the other runners' loads: the machine's own files are never
        # read through a link.
        for name in LOADED_FILES:
            path = os.path.join(directory, name)
            if os.path.islink(path):
                refused[directory] = "%s: %s" % (path, os.strerror(errno.ELOOP))
                break
    for item in items:
        note = refused.get(os.path.realpath(item.machine))
        if note is not None and item.result is None:
            item.result = (b"", ("efirun: %s\n" % note).encode("latin-1", "replace"),
                           STATUS_REFUSED)
    return held


class ServingBoot:
    """One boot with the driver loaded that runs batches as they come."""

    def __init__(self):
        self.work = new_work("efirun-")
        self.exchange = new_exchange(self.work)
        self.items = {}
        self.kept = kept_boot()
        self.image = os.path.join(self.work, "fat.img")
        self.boot = resume_kept(self.kept, self.image, self.items, self.exchange)
        if self.boot is None:
            self.kept = None
            self.image = serving_image(self.work)
            self.boot = Boot(self.work, self.image, self.items, [self.exchange])
        self.coming_up = threading.Thread(target=self.boot.answer_prompt, daemon=True)
        self.coming_up.start()
        self.alive = True
        self.runs = 0
        self.requests = 0
        self.stored = 0              # room taken by the copies on the volume

    def request(self, number, batch, directories):
        """Hands the guest the batch's machine directories and its script.
        Each request's copies go under \\runs\\NUMBER, so that the copies
        of earlier ones can stay: removing them costs the shell more than
        the runs, so it happens only once they fill half the volume."""
        files, lines = [], ["@echo -off"]
        for i, ((n, item, copy), d) in enumerate(zip(batch, directories)):
            # Runs on one directory share its first copy, as in a batch.
            if d not in directories[:i]:
                files += [("runs\\%d\\%d\\%s" % (number, d, name), data)
                          for name, data in copy]
                self.stored += item_room(item)
            lines += run_lines(n, item, "\\runs\\%d\\%d" % (number, d))
        lines += ["cd \\", "fs0:\\ktqi\\ktqifwctl.efi send \\runs\\%d" % number,
                  "echo %s SENT %d" % (MARK.decode(), number)]
        if self.stored > IMAGE_LIMIT // 2:
            lines.append("rm -q \\runs")
            self.stored = 0
        files.append(("next.nsh", script_bytes(lines)))
        message = exchange_message(EXCHANGE_REQUEST, number, files)
        with open(self.exchange, "r+b") as disk:
            # The header last: the guest takes the request once it sees it.
            disk.seek(EXCHANGE_HEADER)
            disk.write(message[EXCHANGE_HEADER:])
            disk.flush()
            disk.seek(0)
            disk.write(message[:EXCHANGE_HEADER])

    def run(self, group):
        """group: [(item, files)], run in order as one batch. Returns the
        items that did not get their turn because the boot ended, for
        another boot."""
        self.coming_up.join()
        stop_if_asked()
        number = self.requests
        self.requests += 1
        batch = []
        for item, files in group:
            batch.append((self.runs, item, files))
            self.items[self.runs] = item
            self.runs += 1
        directories = run_directories([item for _, item, _ in batch])
        self.request(number, batch, directories)
        try:
            # The answer is whole once the guest says so, and the batch's
            # output once the console holds its last mark.
            self.alive = self.boot.wait(lambda: self.boot.last_sent == number and
                                        self.boot.console_sent == number)
        except BaseException:
            self.boot.stop()
            raise
        if not self.alive and self.kept is not None and not request_taken(self.exchange):
            # The kept boot did not resume: nothing of the batch ran, and a
            # booted firmware runs it instead.
            drop_kept(self.kept)
            for n, _, _ in batch:
                del self.items[n]
            return [item for _, item, _ in batch]
        console = bytes(self.boot.console)
        cut = self.boot.cut()
        last = cut if cut is not None and not self.alive else batch[-1][0]
        answer = exchange_files(read_message(self.exchange), number) if self.alive else None
        ran, broken, half = {}, set(), set()
        for (n, item, _), d in zip(batch, directories):
            if n > last:
                break
            item.result = collect(console, self.boot, n, item)
            if ran_program(self.boot, console, n, item):
                ran.setdefault(d, item)
            if save_failed(self.boot, n):
                broken.add(d)
            if self.boot.half_saved(n):
                half.add(d)
        for d, item in sorted(ran.items()):
            if d in broken:
                failure = broken_copy(item)
            elif d in half:
                failure = half_copy(item)
            elif not self.alive:
                failure = copy_back(self.work, self.image, "runs/%d/%d" % (number, d), item)
            elif answer is None:
                failure = "the copy did not come back from the boot"
            else:
                prefix = "%d\\" % d
                failure = save_copy(item, [(name[len(prefix):].replace("\\", "/"), data)
                                           for name, data in answer if name.startswith(prefix)])
            if failure is not None:
                for (n, other, _), directory in zip(batch, directories):
                    if directory == d and n <= last and other.result is not None and \
                            not save_failed(self.boot, n):
                        note_failed_save(other, failure)
        for n, item, _ in batch:
            if n <= last and item.result is None:
                note = "the boot ended before the run finished"
                if not self.alive and self.boot.errors.strip():
                    note += ": " + self.boot.errors.strip()
                item.result = (b"", ("efirun: %s\n" % note).encode(), STATUS_ABORTED)
            del self.items[n]
            self.boot.events.pop(n, None)
        self.boot.forget_console()
        return [item for n, item, _ in batch if n > last]

    def close(self):
        self.boot.stop()
        self.coming_up.join()
        drop_work(self.work, keep=True)


def servable(item):
    """The item's files for a serving boot, or None when it needs a boot of
    its own."""
    if not item.driver or unpassable(item.args) is not None or \
            item_room(item) > min(IMAGE_LIMIT, EXCHANGE_SIZE // 2):
        return None
    return machine_files(item.machine)


def serving_group(items):
    """The first items that a serving boot can run as one batch, with their
    files: as many as the volume, the exchange disk and its entry table
    hold."""
    group, room, entries = [], 32 << 20, 1
    for item in items:
        files = servable(item)
        if files is None:
            break
        need = item_room(item)
        if group and (room + need > min(IMAGE_LIMIT, EXCHANGE_SIZE // 2) or
                      entries + len(files) >= EXCHANGE_ENTRIES):
            break
        group.append((item, files))
        room += need
        entries += len(files)
    return group


class Boots:
    """The serving boots of one efirun. Once a run reset the machine, a spare
    boot comes up beside the serving one, so that the next reset costs no
    wait for it."""

    def __init__(self):
        self.serving = self.spare = None
        self.resets = False

    def run(self, items):
        """Runs the items (refused ones aside) in order: the servable ones in
        serving boots, the others in boots of their own."""
        pending = [item for item in items if item.result is None]
        while pending:
            group = serving_group(pending)
            if not group:
                # The items up to the next servable one share boots.
                count = 1
                while count < len(pending) and servable(pending[count]) is None:
                    count += 1
                run_items(pending[:count])
                pending = pending[count:]
                continue
            if self.serving is None:
                self.serving, self.spare = self.spare or ServingBoot(), None
            if self.resets and self.spare is None:
                self.spare = ServingBoot()
            rest = self.serving.run(group)
            if not self.serving.alive:
                self.serving.close()
                self.serving = None
                self.resets = True
            pending = rest + pending[len(group):]

    def close(self):
        for boot in (self.serving, self.spare):
            if boot is not None:
                boot.close()


def serve(requests, answer):
    """requests: batches of SPEC objects as they come; answer(items) for
    each batch."""
    boots = Boots()
    try:
        for entries in requests:
            items = [Item(e["machine"], e["args"],
                          None if e.get("stdin") is None else e["stdin"].encode("latin-1"),
                          e.get("driver", True)) for e in entries]
            held = hold_machines(items, False)
            try:
                boots.run(items)
            finally:
                for fd in held:
                    os.close(fd)
            answer(items)
    finally:
        boots.close()


def unpassable(args):
    """A note if the shell cannot hand an argument to the program as it is:
    it keeps the escape character in front of a double quote, and a script
    line carries no line break."""
    for arg in args:
        if any(c in arg for c in '"\r\n'):
            return ("efirun: the EFI shell cannot pass %r on unchanged (a double quote "
                    "or a line break)\n" % arg)
    return None


def run_items(items):
    for item in items:
        note = unpassable(item.args)
        if note is not None:
            item.result = (b"", note.encode("latin-1"), STATUS_ABORTED)
    pending = [item for item in items if item.result is None]
    while pending:
        group, room = [], 32 << 20
        for item in pending:
            need = item_room(item)
            # Once loaded the driver stays for the whole boot.
            if group and (room + need > IMAGE_LIMIT or item.driver != group[0].driver):
                break
            group.append(item)
            room += need
        rest = boot_items(group)
        pending = rest + pending[len(group):]
