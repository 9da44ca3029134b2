#!/usr/bin/env python3
"""rehearse: runs the real program (ktqilnx, ktqiefi.efi or ktqiwin.exe) on
test machines and tells what the run did to their flash.

The division of this file: the command line; the child processes (each one
ended by its pid when rehearse is stopped); the machine before and after;
the four runners; what a run did; the report as text, JSON and picture;
the fleet table.

The exit-code table (docs/exit-codes.md) is put in when rehearse is built;
rehearse(1) is the user's reference and documents every JSON field.
"""

import argparse
import concurrent.futures
import datetime
import fcntl
import html
import json
import os
import re
import select
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading

# The runners' own module for machine directories: beside rehearse in the
# build tree, with efirun in lib/ktqi once installed.
_HERE = os.path.dirname(os.path.realpath(__file__))
sys.path[:0] = [_HERE, os.path.join(_HERE, "..", "lib", "ktqi")]
import machinedir  # noqa: E402

VERSION = "@KTQI_VERSION@"
SCHEMA = "rehearse/1"

STRICT = 123
STOPPED = 124
FAILED = 125
STOP_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)

REGIONS = (("primary", "primary.rom"), ("secondary", "secondary.rom"),
           ("diagnostic", "diag.rom"))
# Files of rehearse's own in a machine directory, not the machine's.
OWN_FILES = ("history", "rehearse.out")
PROMPT = b"Insert BIOS Flash disk "
I386_READ = 3
ERASED_ROM_ID = "FF" * 8
TAIL_LINES = 10
KERNELS = ("amd64", "686")

# The one exit-code table (docs/exit-codes.md), put in when rehearse is built.
EXIT_CODES = r'''@KTQI_EXIT_CODES@'''

STATES = {
    "unchanged": "unchanged",
    "same": "rewritten with the same bytes",
    "changed": "changed",
    "erased": "left erased",
    "partial": "partly written",
}


class Failure(Exception):
    pass


class Stopped(Exception):
    def __init__(self, number):
        super().__init__(number)
        self.number = number


# ---------------------------------------------------------------------------
# The exit-code table


def exit_code_table():
    """{code: (cause, printed, next)} from the markdown table."""
    table = {}
    for line in EXIT_CODES.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) == 4 and cells[0].isdigit():
            table[int(cells[0])] = tuple(cell.replace("`", "") for cell in cells[1:])
    return table


# ---------------------------------------------------------------------------
# Command line

USAGE = ("rehearse --machine DIR [--machine DIR]... | --fleet DIR\n"
         "                [--keys N | --keys-from FILE] [--program FILE] [--kernel amd64|686]\n"
         "                [--json] [--strict] [--picture FILE.svg] [--in-place] -- ARGS...\n"
         "       rehearse --help | --version")
DESCRIPTION = """\
Runs the program with ARGS on a copy of each machine directory (on DIR
itself with --in-place), in that directory, so file names in ARGS are
relative to DIR, and reports what the run did: the exit code with what it
means and what to do next, every flash block as unchanged, rewritten with
the same bytes, changed, left erased or partly written, the blocks erased
without need, whether the machine would still boot, and "exit 0 but
nothing was flashed" when an update asked for did not happen. The program
is ktqilnx under vpc, ktqiefi.efi under efirun or ktqiwin.exe under winrun
(--program); with --kernel, ktqilnx runs under linuxrun on the kernel
Debian ships instead of vpc. The program's output goes to
DIR/rehearse.out and a line to DIR/history. Several machines run side by
side and are shown in one table."""
EPILOG = """\
exit status: the program's own exit code (255 for ktqiwin's 256; several
machines: 0 when every rehearsal ended with 0, else the first machine's
that did not); 123 with --strict when the program ended with 0 but the
run flashed nothing it was asked to or left a machine that would not
boot; 124 when the run was stopped before the program ended (a key press
that was not supplied, the program killed, or rehearse stopped by SIGHUP,
SIGINT, SIGQUIT or SIGTERM); 125 when the command line is wrong, or
rehearse, the runner or the machine directory failed."""


class Parser(argparse.ArgumentParser):
    """Usage errors end with FAILED, under --json as a JSON document."""

    json_errors = False

    def error(self, message):
        fail_usage(self, message)


def fail_usage(parser, message):
    if parser.json_errors:
        print_json({"schema": SCHEMA, "error": message, "status": FAILED}, sys.stdout)
    else:
        sys.stderr.write("usage: %s\nrehearse: %s\n" % (USAGE, message))
    sys.exit(FAILED)


def make_parser():
    parser = Parser(prog="rehearse", usage=USAGE, description=DESCRIPTION, epilog=EPILOG,
                    formatter_class=argparse.RawDescriptionHelpFormatter, allow_abbrev=False)
    parser.add_argument("--version", action="version", version="rehearse (ktqi) " + VERSION)
    parser.add_argument("--machine", action="append", default=[], metavar="DIR",
                        help="a machine directory (repeat for a fleet)")
    parser.add_argument("--fleet", metavar="DIR",
                        help="every directory in DIR that holds a machine.conf is a machine")
    keys = parser.add_mutually_exclusive_group()
    keys.add_argument("--keys", type=int, metavar="N",
                      help="N key presses (Enter) for the \"Insert BIOS Flash disk\" prompts")
    keys.add_argument("--keys-from", metavar="FILE", help="the bytes of FILE as key presses")
    parser.add_argument("--program", metavar="FILE",
                        help="the program to rehearse: ktqilnx (the default), ktqiefi.efi, "
                        "ktqiwin.exe")
    parser.add_argument("--kernel", choices=KERNELS, metavar="amd64|686",
                        help="ktqilnx under linuxrun, on this Debian kernel, instead of vpc")
    parser.add_argument("--json", action="store_true", help="the report as one JSON document")
    parser.add_argument("--strict", action="store_true",
                        help="end with 123 when the warnings say the run did nothing or a machine "
                             "would not boot")
    parser.add_argument("--picture", metavar="FILE.svg", help="an SVG map of the flash")
    parser.add_argument("--in-place", action="store_true",
                        help="run on the machine directory itself")
    return parser


def parse_options(argv):
    parser = make_parser()
    split = argv.index("--") if "--" in argv else len(argv)
    own = argv[:split]
    parser.json_errors = "--json" in own
    if split == len(argv) and not {"--help", "-h", "--version"} & set(argv):
        fail_usage(parser, "the program's arguments follow '--'")
    options = parser.parse_args(own)
    options.args = argv[split + 1:]
    if options.fleet is not None:
        if options.machine:
            fail_usage(parser, "give --machine or --fleet, not both")
        try:
            options.machine = sorted(
                os.path.join(options.fleet, name) for name in os.listdir(options.fleet)
                if os.path.isfile(os.path.join(options.fleet, name, "machine.conf")))
        except OSError as error:
            fail_usage(parser, "%s: %s" % (options.fleet, error.strerror))
        if not options.machine:
            fail_usage(parser, "%s holds no machine directory (one with a machine.conf)"
                       % options.fleet)
    if not options.machine:
        fail_usage(parser, "--machine DIR or --fleet DIR is required")
    for machine in options.machine:
        if not os.path.isdir(machine):
            fail_usage(parser, "%s is not a directory" % machine)
    if len({os.path.realpath(m) for m in options.machine}) != len(options.machine):
        fail_usage(parser, "a machine directory is given twice")
    if len(options.machine) > 1 and options.picture:
        fail_usage(parser, "--picture draws one machine")
    if options.keys is not None:
        if options.keys < 0:
            fail_usage(parser, "--keys needs a number from 0")
        options.key_bytes = b"\r" * options.keys
    elif options.keys_from is not None:
        try:
            with open(options.keys_from, "rb") as keys:
                options.key_bytes = keys.read()
        except OSError as error:
            fail_usage(parser, "cannot read %s: %s" % (options.keys_from, error.strerror))
    else:
        options.key_bytes = b""
    return options


def find_tool(name, given=None):
    if given is not None:
        return os.path.abspath(given)
    for directory in (_HERE, os.path.join(_HERE, "..", "sbin")):
        path = os.path.join(directory, name)
        if os.path.exists(path):
            return os.path.normpath(path)
    raise Failure("%s not found next to rehearse (%s)" % (name, _HERE))


# ---------------------------------------------------------------------------
# Child processes: every one rehearse starts is known by its pid, so that a
# stopped rehearse ends what it started and nothing else.

_children = set()
_children_lock = threading.Lock()
_stopping = []


def start_child(command, **kwargs):
    with _children_lock:
        if _stopping:
            raise Stopped(_stopping[0])
        process = subprocess.Popen(command, **kwargs)
        _children.add(process)
    return process


def end_child(process):
    """Forgets a child once it has ended; one still running when rehearse
    leaves it (a stop, a failure) is ended first."""
    if process.poll() is None:
        stop_child(process)
    with _children_lock:
        _children.discard(process)
    if _stopping:
        raise Stopped(_stopping[0])


def stop_child(process):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def run_child(command, **kwargs):
    """subprocess.run for a short tool: (status, stdout, stderr)."""
    process = start_child(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, **kwargs)
    try:
        stdout, stderr = process.communicate()
    finally:
        end_child(process)
    return process.returncode, stdout, stderr


def on_stop_signal(number, frame):
    if _stopping:
        return
    _stopping.append(number)
    raise Stopped(number)


def end_children():
    """SIGTERM to each child by its pid (each runner then ends its program
    and saves nothing), SIGKILL to one that does not end."""
    with _children_lock:
        if not _stopping:
            _stopping.append(signal.SIGTERM)
        children = list(_children)
    for process in children:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
    for process in children:
        stop_child(process)


# ---------------------------------------------------------------------------
# The machine before and after


def read_regions(directory, rom_size):
    regions = {}
    for name, file_name in REGIONS:
        path = os.path.join(directory, file_name)
        if os.path.exists(path):
            with open(path, "rb") as region:
                regions[name] = region.read()
        else:
            regions[name] = b"\xff" * rom_size
    return regions


def mkrom_check(mkrom, path, machine):
    status, stdout, stderr = run_child([mkrom, "--check", path, "--machine", machine, "--json"])
    if status not in (0, 1):
        raise Failure(stderr.decode("utf-8", "replace").strip() or "mkrom --check failed")
    return json.loads(stdout.decode("utf-8"))


def check_image(mkrom, machine, data, scratch, name):
    """mkrom --check of region bytes on the machine: layout, ROM ID, sum."""
    path = os.path.join(scratch, name)
    with open(path, "wb") as out:
        out.write(data)
    return mkrom_check(mkrom, path, machine)


def image_argument(args):
    """The ROM file the program's /i would read: the last /i:FILE before
    an argument that ends the parsing, unless /n cancels it."""
    name = None
    for arg in args:
        key = arg[:2]
        if key in ("/n", "/N"):
            return None
        if key in ("/i", "/I") and len(arg) > 3 and arg[2] == ":":
            name = arg[3:]
        elif not (key in ("/q", "/s", "/S", "/x", "/X", "/e", "/E", "/h", "/k", "/c", "/d", "/D",
                          "/m", "/M", "/b", "/B", "/a", "/A", "/2", "/1", "/r", "/R")):
            break
    return name


def check_update_image(mkrom, work, name):
    """mkrom --check of the image the run is to read, as the program will
    find it (relative names from the machine directory), before the run."""
    path = os.path.join(work, name)
    if not os.path.exists(path):
        return None
    try:
        check = mkrom_check(mkrom, path, work)
    except Failure:
        return None
    check["files"] = [os.path.relpath(f, work) if not os.path.isabs(name) else f
                      for f in check["files"]]
    return check


def parse_log(directory):
    entries = []
    path = os.path.join(directory, "commands.log")
    if not os.path.exists(path):
        return entries
    with open(path, errors="replace") as log:
        for line in log:
            entry = {}
            for token in line.split():
                key, _, value = token.partition("=")
                try:
                    entry[key] = int(value, 0)
                except ValueError:
                    entry[key] = value
            if entry:
                entries.append(entry)
    return entries


def copy_machine(machine, work):
    """Copies the machine under a shared lock, so that no run's save lands
    half-way into the copy; a save that a killed run left comes along whole
    and the runner's load of the copy completes or discards it."""
    try:
        fd = os.open(machine, os.O_RDONLY | os.O_DIRECTORY)
    except OSError as error:
        raise Failure("%s: %s" % (machine, error.strerror)) from None
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except BlockingIOError:
            raise Failure("%s: the machine directory is in use by another run" % machine) from None
        shutil.copytree(machine, work, symlinks=True, ignore=shutil.ignore_patterns(*OWN_FILES))
    finally:
        os.close(fd)


def check_writable(path, what):
    """Opens path for appending and closes it again, so that a report that
    could not be kept is found out before the program runs; a file made for
    the check is taken away again, so that a run stopped before its report
    leaves none."""
    existed = os.path.lexists(path)
    try:
        with open(path, "a"):
            pass
    except OSError as error:
        raise Failure("cannot write %s %s: %s" % (what, path, error.strerror))
    if not existed:
        os.remove(path)


# ---------------------------------------------------------------------------
# The runners. Each takes runs (a machine copy, the arguments, the keys) and
# gives each run's output, its status and how the runner saw it end.


def program_kind(path):
    """vpc for an ELF program, efirun for a PE image of the EFI application
    subsystem, winrun for any other PE image."""
    try:
        with open(path, "rb") as program:
            head = program.read(4096)
    except OSError as error:
        raise Failure("%s: %s" % (path, error.strerror)) from None
    if head[:4] == b"\x7fELF":
        return "vpc"
    if head[:2] == b"MZ" and len(head) >= 0x40:
        pe = struct.unpack_from("<I", head, 0x3C)[0]
        if pe + 0x5E <= len(head) and head[pe:pe + 4] == b"PE\0\0":
            subsystem = struct.unpack_from("<H", head, pe + 24 + 68)[0]
            return "efirun" if subsystem in (10, 11, 12) else "winrun"
    raise Failure("%s is neither a Linux (ELF) nor a Windows or EFI (PE) program" % path)


class Run:
    """One rehearsal's run: the copy it runs in and what came of it."""

    def __init__(self, work, args, keys):
        self.work, self.args, self.keys = work, list(args), keys
        self.stdout, self.stderr, self.status = b"", b"", None
        self.stopped = None


def key_wait_text(keys):
    return ("the program waits for key press %d at the prompt for the next piece; "
            "%d supplied (--keys N or --keys-from FILE)" % (len(keys) + 1, len(keys)))


def descendants(pid):
    found, pending = [], [pid]
    while pending:
        parent = pending.pop()
        try:
            tasks = os.listdir("/proc/%d/task" % parent)
        except OSError:
            continue
        for task in tasks:
            try:
                with open("/proc/%d/task/%s/children" % (parent, task)) as children:
                    for child in children.read().split():
                        found.append(int(child))
                        pending.append(int(child))
            except OSError:
                pass
    return found


def waits_for_key(pid):
    """True when a process under vpc sits in a read of its standard input:
    only the key wait reads it, and every supplied key has been taken."""
    for child in descendants(pid):
        try:
            with open("/proc/%d/syscall" % child) as call:
                fields = call.read().split()
        except OSError:
            continue
        if len(fields) >= 2 and fields[0] == str(I386_READ) and int(fields[1], 16) == 0:
            return True
    return False


def run_vpc(vpc, program, run, echo):
    command = [vpc, "--machine", run.work, "--", program] + run.args
    process = start_child(command, cwd=run.work, stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    output = {"stdout": bytearray(), "stderr": bytearray()}

    def pump(stream, name, mirror):
        while True:
            data = os.read(stream.fileno(), 65536)
            if not data:
                break
            output[name].extend(data)
            if mirror is not None:
                mirror.write(data)
                mirror.flush()

    threads = [threading.Thread(target=pump, args=(process.stdout, "stdout",
                                                   sys.stdout.buffer if echo else None)),
               threading.Thread(target=pump, args=(process.stderr, "stderr",
                                                   sys.stderr.buffer if echo else None))]
    fed = threading.Event()

    def feed():
        try:
            process.stdin.write(run.keys)
            process.stdin.flush()
        except BrokenPipeError:
            pass
        fed.set()

    # The keys go in at once (from a thread of their own, so that more than a
    # pipe holds cannot stall the watch below) and the pipe stays open: a key
    # wait beyond them blocks, as on a machine where nobody presses a key,
    # and is seen here.
    threads.append(threading.Thread(target=feed))
    for thread in threads:
        thread.daemon = True
        thread.start()
    try:
        while process.poll() is None:
            prompts = bytes(output["stdout"]).count(PROMPT)
            if prompts > len(run.keys) or (fed.is_set() and waits_for_key(process.pid)):
                run.stopped = key_wait_text(run.keys)
                process.send_signal(signal.SIGTERM)
                process.wait()
                break
            # Ends as soon as the program does; a plain sleep cost most runs
            # more than the run itself.
            try:
                process.wait(0.05)
            except subprocess.TimeoutExpired:
                pass
        for thread in threads:
            thread.join()
    finally:
        if process.poll() is None:
            stop_child(process)
        for thread in threads:
            thread.join()
        try:
            process.stdin.close()
        except BrokenPipeError:
            pass
        process.stdout.close()
        process.stderr.close()
        end_child(process)
    run.stdout, run.stderr, run.status = bytes(output["stdout"]), bytes(output["stderr"]), \
        process.returncode


def run_vpc_all(vpc, program, runs, echo):
    """ptrace runs of their own, side by side."""
    if len(runs) == 1:
        run_vpc(vpc, program, runs[0], echo)
        return
    side_by_side(lambda run: run_vpc(vpc, program, run, False), runs)


def side_by_side(work, items):
    """work(item) for every item on a pool of threads; the first failure,
    or a stop, ends the rest."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        futures = [pool.submit(work, item) for item in items]
        try:
            return [future.result() for future in futures]
        except BaseException:
            for future in futures:
                future.cancel()
            end_children()
            raise


def in_batches(run_all, runner, program, runs, scratch):
    """A large fleet in up to four batches side by side (four boots, four
    Wine sessions), at least eight runs each: a boot or a session costs
    about what eight runs cost, and one batch runs its runs one by one."""
    count = min(4, max(1, len(runs) // 8))
    batches = []
    for number in range(count):
        directory = os.path.join(scratch, "batch-%d" % number)
        os.mkdir(directory)
        batches.append((runs[number::count], directory))
    side_by_side(lambda batch: run_all(runner, program, batch[0], batch[1]), batches)


def efirun_environment(efirun, program, scratch):
    """efirun takes ktqiefi.efi from KTQI_BIN_DIR first, its other files
    from its own directory: a program other than the one beside efirun is
    put into a directory of its own under that name."""
    environment = dict(os.environ)
    beside = os.path.join(os.path.dirname(efirun), "ktqiefi.efi")
    if not os.path.exists(beside) or not os.path.samefile(beside, program):
        directory = os.path.join(scratch, "efi-program")
        os.mkdir(directory)
        os.symlink(program, os.path.join(directory, "ktqiefi.efi"))
        environment["KTQI_BIN_DIR"] = directory
    else:
        environment.pop("KTQI_BIN_DIR", None)
    return environment


def run_efirun_all(efirun, program, runs, scratch):
    """One efirun --batch for all the runs: one boot of the EFI machine,
    which answers each key wait from the run's keys and stops a run that
    waits for more (status 124, with its note)."""
    specs = [{"machine": run.work, "args": ["ktqiefi"] + run.args,
              "stdin": run.keys.decode("latin-1"), "driver": True} for run in runs]
    for run, result in zip(runs, run_batch_file(
            "efirun", efirun, runs, specs, scratch, efirun_environment(efirun, program, scratch))):
        if run.status == STOPPED and "efirun: the program waited for a key" in result["stderr"]:
            run.stopped = key_wait_text(run.keys)


def run_batch_file(name, runner, runs, specs, scratch, environment=None):
    """runner --batch for the runs, as specs (the runners' JSON runs): each
    run takes its result's output and status; the results, in order."""
    spec = os.path.join(scratch, name + "-spec.json")
    results = os.path.join(scratch, name + "-results.json")
    with open(spec, "w") as out:
        json.dump(specs, out)
    status, _, stderr = run_child([runner, "--batch", spec, "--results", results],
                                  env=environment)
    if status != 0:
        raise Failure("%s failed (%d): %s"
                      % (name, status, stderr.decode("utf-8", "replace").strip()))
    with open(results) as answers:
        answered = json.load(answers)
    for run, result in zip(runs, answered):
        run.stdout = result["stdout"].encode("latin-1")
        run.stderr = result["stderr"].encode("latin-1")
        run.status = result["code"]
    return answered


def run_linuxrun_all(linuxrun, program, runs, scratch, kernel):
    """One linuxrun --batch for all the runs: one boot of the distribution
    kernel (another only after a run that reset the machine). The keys are
    the program's standard input, a file in the guest: a key wait beyond
    them reads its end, and the program goes on as it does at the end of
    any input, so no run is stopped for it."""
    specs = [{"machine": run.work, "kernel": kernel,
              "args": [a.encode("utf-8", "surrogateescape").decode("latin-1")
                       for a in [program] + run.args],
              "stdin": run.keys.decode("latin-1")} for run in runs]
    run_batch_file("linuxrun", linuxrun, runs, specs, scratch)


def run_winrun_all(winrun, program, runs, scratch):
    """winrun --serve for all the runs, one at a time: one Wine session. The
    keys are typed before the program starts, so a key wait beyond them
    would wait for ever: the program's output grows in the session directory
    that testbed/winrun/README.md names (/dev/shm/ktqi-winrun-PID, N.out for
    the Nth run), and one prompt too many there stops winrun. The runs
    before that one keep their results; those after it go into the next
    session."""
    pending, session_number = list(runs), 0
    while pending:
        errors = os.path.join(scratch, "winrun-stderr-%d" % session_number)
        with open(errors, "w+b") as stderr_file:
            process = start_child([winrun, "--serve"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=stderr_file)
            try:
                done, waiting, shown = serve_winrun_runs(process, program, pending)
            finally:
                try:
                    end_child(process)
                finally:
                    process.stdin.close()
                    process.stdout.close()
            stderr_file.seek(0)
            stderr = stderr_file.read()
        if waiting is None and (process.returncode != 0 or done < len(pending)):
            raise Failure("winrun failed (%d): %s" % (process.returncode,
                                                      stderr.decode("utf-8", "replace").strip()))
        if waiting is not None:
            run = pending[waiting]
            run.stopped = key_wait_text(run.keys)
            run.status = STOPPED
            run.stdout = shown.replace(b"\r\n", b"\n")
            done += 1
        pending, session_number = pending[done:], session_number + 1


def serve_winrun_runs(process, program, runs):
    """Hands winrun the runs one by one; (the number answered, the index of
    the run stopped at a key wait or None, what that run had shown)."""
    session = "/dev/shm/ktqi-winrun-%d" % process.pid
    shown = b""
    for index, run in enumerate(runs):
        spec = {"machine": run.work, "stdin": run.keys.decode("latin-1"),
                "args": [a.encode("utf-8", "surrogateescape").decode("latin-1")
                         for a in [program] + run.args]}
        try:
            process.stdin.write((json.dumps([spec]) + "\n").encode())
            process.stdin.flush()
        except BrokenPipeError:
            return index, None, b""
        while True:
            ready, _, _ = select.select([process.stdout], [], [], 0.05)
            if ready:
                break
            try:
                with open(os.path.join(session, "%d.out" % index), "rb") as out:
                    shown = out.read()
            except OSError:
                continue
            if shown.count(PROMPT) > len(run.keys):
                stop_child(process)
                return index, index, shown
        answer = process.stdout.readline()
        if not answer.strip():
            return index, None, b""
        read_winrun_result(run, json.loads(answer)[0])
    process.stdin.close()
    process.wait()
    return len(runs), None, b""


def read_winrun_result(run, result):
    # The C runtime writes each line feed as CR LF.
    run.stdout = result["stdout"].encode("latin-1").replace(b"\r\n", b"\n")
    run.stderr = result["stderr"].encode("latin-1")
    run.status = result["code"]
    if result["reset"] and b"winrun: machine reset" not in run.stderr:
        run.stderr += b"winrun: machine reset\n"


# ---------------------------------------------------------------------------
# What the run did


def noncritical_marks(layout, image):
    """{region: the non-critical header numbers of each block}. The image /i
    reads marks the blocks of the region it programs, the one the machine
    booted from; elsewhere the marks are those of the primary region's own
    headers."""
    own = [block["noncritical"] for block in layout["blocks"]]
    marks = {region: own for region, _ in REGIONS}
    if image is not None:
        marks[layout["booted"]] = [block["noncritical"] for block in image["blocks"]]
    return marks


def classify(layout, before, after, log, failed_address, marks):
    """One record per block and region that the run touched."""
    erased, written = set(), {}
    for entry in log:
        if entry.get("status") != 0 or "region" not in entry:
            continue
        if entry.get("name") == "erase":
            erased.add((entry["region"], entry["addr"]))
        elif entry.get("name") == "write":
            written.setdefault(entry["region"], set()).add(entry["addr"])
    base = layout["rom_base"]
    log_regions = {"primary": "primary", "secondary": "secondary", "diag": "diagnostic"}
    touched = {log_regions.get(region, region) for region, _ in erased}
    touched |= {log_regions.get(region, region) for region in written}
    records = []
    for region, _ in REGIONS:
        if region not in touched and before[region] == after[region]:
            continue
        log_name = "diag" if region == "diagnostic" else region
        for block, noncritical in zip(layout["blocks"], marks[region]):
            address, size, offset = block["address"], block["size"], block["address"] - base
            if offset < 0 or offset + size > layout["rom_size"]:
                continue
            old, new = before[region][offset:offset + size], after[region][offset:offset + size]
            was_erased = (log_name, address) in erased
            kbs = len([a for a in written.get(log_name, ()) if address <= a < address + size])
            total = max(1, (size + 1023) // 1024)
            if not was_erased and kbs == 0:
                state = "unchanged" if old == new else "changed"
            elif kbs == 0:
                state = "erased"
            elif kbs < total:
                state = "partial"
            else:
                state = "same" if old == new else "changed"
            records.append({
                "region": region, "index": block["index"], "address": address,
                "offset": offset, "size": size, "state": state, "erased": was_erased,
                "kb_written": kbs, "kb_total": total, "boot": block["boot"],
                "noncritical": noncritical,
                "erased_without_need": was_erased and old == new,
                "failed": address == failed_address,
            })
    return records


FAILED_BLOCK = re.compile(rb"(Unable to erase block|Unable to write block|"
                          rb"Block data does not match file): 0x([0-9A-F]{8})")


def failed_block(stdout):
    match = FAILED_BLOCK.search(stdout)
    return int(match.group(2), 16) if match else None


def explain_arguments(args):
    """How the program reads each argument that does not do what it seems to
    (its parser compares the first two characters as typed)."""
    notes, cancelled = [], False
    for position, arg in enumerate(args):
        key = arg[:2]
        if key in ("/s", "/S", "/i", "/I", "/d", "/D"):
            if cancelled:
                notes.append((arg, "ignored: /n before it cancels every flash operation"))
            elif len(arg) <= 3 and key not in ("/d", "/D"):
                notes.append((arg, "no file name, so nothing to do: write %s:FILE as one argument"
                              % key))
            elif len(arg) > 3 and arg[2] != ":":
                notes.append((arg, "the file name must follow a colon (%s:%s)" % (key, arg[2:])))
        elif key == "/2" and cancelled:
            notes.append((arg, "ignored: /n before it cancels every flash operation"))
        elif key in ("/n", "/N"):
            cancelled = True
            notes.append((arg, "cancels every flash operation on the command line, before it too"))
        elif key in ("/q", "/x", "/X", "/e", "/E", "/h", "/k", "/c", "/m", "/M", "/b", "/B",
                     "/a", "/A", "/2", "/1", "/r", "/R"):
            continue
        else:
            rest = args[position + 1:]
            notes.append((arg, "not an option: the program stops reading here" +
                          (" and ignores %s" % " ".join(rest) if rest else "") +
                          ", drops the DMI requests, and goes on with what came before"))
            break
    return notes


# /i, /d, /2 however mistyped (a word that merely starts with the letter,
# such as the rest of a DMI text with a space, is none), or an image name
# standing on its own.
ASKS_FOR_FLASH = re.compile(r"^[-/\\][iIdD2]|^[iIdD2](:|$)|^[^-/\\].*\.(rom|bin|fd|img|00[1-9])$",
                            re.IGNORECASE)


def nothing_flashed(args, log, code, stopped):
    if code != 0 or stopped:
        return None
    if not any(ASKS_FOR_FLASH.search(arg) for arg in args):
        return None
    if any(entry.get("name") in ("erase", "write") for entry in log):
        return None
    return "exit 0 but nothing was flashed"


def boot_verdict(check, earlier, records, region):
    reasons = []
    region_records = [r for r in records if r["region"] == region]
    for state in ("erased", "partial"):
        count = len([r for r in region_records if r["state"] == state])
        if count:
            reasons.append("%d block%s %s" % (count, "" if count == 1 else "s", STATES[state]))
    # An image may carry any ROM ID; one that the run turned into 0xFF bytes
    # was erased with its block.
    if check["image_rom_id_hex"] == ERASED_ROM_ID and earlier["image_rom_id_hex"] != ERASED_ROM_ID:
        reasons.append("the ROM ID is erased")
    if check["boot_area"] is not None and not check["boot_area"]["valid"]:
        # A flash saved from a running machine may carry a sum this check
        # does not accept; the run is to blame only for a sum it changed.
        unchanged = (earlier["boot_area"] is not None
                     and earlier["boot_area"]["sum"] == check["boot_area"]["sum"])
        reasons.append("the boot-block sum is 0x%08X, not 0%s" % (
            check["boot_area"]["sum"], ", as it was before the run" if unchanged else ""))
    return reasons


def boot_check(mkrom, work, scratch, layout, before, after, records, region):
    """ROM ID and boot-block sum of a region after the run, and what would
    keep the machine from booting from it."""
    result = check_image(mkrom, work, after[region], scratch, region + "-after.rom")
    earlier = check_image(mkrom, work, before[region], scratch, region + "-before.rom")
    reasons = boot_verdict(result, earlier, records, region)
    return {
        "region": region,
        "rom_id": result["image_rom_id"],
        "rom_id_hex": result["image_rom_id_hex"],
        "rom_id_before": earlier["image_rom_id"],
        "rom_id_before_hex": earlier["image_rom_id_hex"],
        "sum": None if result["boot_area"] is None else result["boot_area"]["sum"],
        "boots": not reasons,
        "reasons": reasons,
    }


# ---------------------------------------------------------------------------
# Report


def ranges(records):
    """Runs of neighbouring blocks with the same state and marks."""
    runs = []
    for record in records:
        key = (record["region"], record["state"], record["erased_without_need"], record["boot"],
               bool(record["noncritical"]), record["failed"])
        if runs and runs[-1][0] == key and runs[-1][1][-1]["index"] + 1 == record["index"]:
            runs[-1][1].append(record)
        else:
            runs.append((key, [record]))
    return [items for _, items in runs]


def block_span(items):
    first, last = items[0], items[-1]
    if len(items) == 1:
        return ("block %d" % first["index"], "0x%08X" % first["address"],
                "0x%08X" % first["offset"], "0x%X" % first["size"])
    return ("blocks %d-%d" % (first["index"], last["index"]),
            "0x%08X-0x%08X" % (first["address"], last["address"] + last["size"] - 1),
            "0x%08X-0x%08X" % (first["offset"], last["offset"] + last["size"] - 1),
            "%d x 0x%X" % (len(items), first["size"]) if len({i["size"] for i in items}) == 1
            else "0x%X in all" % sum(i["size"] for i in items))


def index_ranges(indices):
    spans = []
    for index in indices:
        if spans and spans[-1][1] + 1 == index:
            spans[-1][1] = index
        else:
            spans.append([index, index])
    return ", ".join("%d" % a if a == b else "%d-%d" % (a, b) for a, b in spans)


def marks(record):
    notes = []
    if record["boot"]:
        notes.append("boot")
    if record["noncritical"]:
        notes.append("non-critical")
    if record["state"] == "partial":
        notes.append("%d of %d KB written" % (record["kb_written"], record["kb_total"]))
    if record["failed"]:
        notes.append("the program's error names it")
    if record["erased_without_need"]:
        notes.append("erased without need")
    return ", ".join(notes)


def summary_counts(records):
    counts = {state: 0 for state in STATES}
    for record in records:
        counts[record["state"]] += 1
    return counts


def boot_sum_text(image):
    area = image["boot_area"]
    if area is None:
        return "none"
    if image["read_to"] < area["offset"] + area["length"]:
        return "not reached (the read stops at 0x%08X)" % image["read_to"]
    return "0x%08X%s" % (area["sum"], "" if area["valid"] else ", not 0")


# ---------------------------------------------------------------------------
# One rehearsal: a machine prepared, run and reported


class Rehearsal:
    """One machine's rehearsal: its copy (or the machine itself), what
    mkrom found before the run, and after the run its report."""

    def __init__(self, options, machine, scratch, tools):
        self.options, self.machine, self.scratch, self.tools = options, machine, scratch, tools
        self.path = os.path.abspath(machine)
        self.work = self.path if options.in_place else os.path.join(scratch, "machine")
        self.output_path = os.path.join(self.path, "rehearse.out")
        self.run = Run(self.work, options.args, options.key_bytes)
        self.failure = None
        self.report = None

    def prepare(self):
        mkrom = self.tools["mkrom"]
        if not self.options.in_place:
            copy_machine(self.path, self.work)
        before = read_regions(self.work, machinedir.rom_kb(self.work) * 1024)
        try:
            self.layout = check_image(mkrom, self.work, before["primary"], self.scratch,
                                      "layout.rom")
        except Failure as failure:
            # mkrom names the files of the copy, which is gone when this is read.
            raise Failure(str(failure).replace(self.work, self.machine.rstrip("/") or "/"))
        self.before = read_regions(self.work, self.layout["rom_size"])
        image_name = image_argument(self.options.args)
        self.image = check_update_image(mkrom, self.work, image_name) if image_name else None
        check_writable(os.path.join(self.path, "history"), "the history")
        check_writable(self.output_path, "the program's output")
        if self.options.picture:
            check_writable(self.options.picture, "the picture")

    def finish(self):
        options, run, layout, kind = self.options, self.run, self.layout, self.tools["kind"]
        mkrom, work, scratch = self.tools["mkrom"], self.work, self.scratch
        with open(self.output_path, "wb") as out:
            out.write(run.stdout)
        stderr_text = run.stderr.decode("utf-8", "replace")
        status = run.status
        reset = "%s: machine reset" % kind in stderr_text
        signalled = re.search(r"%s: the program was killed by signal (\d+)" % kind, stderr_text)
        runner_failure = None
        code = None
        if run.stopped is None and status == STOPPED and kind in ("efirun", "linuxrun"):
            run.stopped = "; ".join(line[len(kind) + 2:] for line in stderr_text.splitlines()
                                    if line.startswith(kind + ": ")) or kind + " stopped the run"
        if not run.stopped and not signalled:
            if status == FAILED or status < 0:
                lines = [line for line in stderr_text.splitlines() if line.startswith(kind + ": ")]
                runner_failure = "; ".join(lines) or "%s ended with status %d" % (kind, status)
            else:
                code = status
        after = read_regions(work, layout["rom_size"])
        # A runner saves nothing from a run it stopped or could not carry
        # through; a commands.log there is an earlier run's.
        log = [] if run.stopped or runner_failure else parse_log(work)
        marks = noncritical_marks(layout, self.image)
        records = classify(layout, self.before, after, log, failed_block(run.stdout), marks)
        boot = boot_check(mkrom, work, scratch, layout, self.before, after, records, "primary")
        secondary = None
        if any(r["region"] == "secondary" for r in records):
            secondary = boot_check(mkrom, work, scratch, layout, self.before, after, records,
                                   "secondary")
        cause, _, next_step = exit_code_table().get(code, (None, None, None))
        nothing = nothing_flashed(options.args, log, code, run.stopped)
        warnings = []
        if nothing:
            warnings.append(nothing)
        for check in (boot, secondary):
            if check is not None and not check["boots"]:
                warnings.append("the machine would not boot from its %s BIOS" % check["region"])
        report = {
            "schema": SCHEMA,
            "machine": self.machine,
            "in_place": options.in_place,
            "runner": kind,
            "kernel": options.kernel,
            "args": options.args,
            "program": {
                "path": self.tools["program"],
                "code": code,
                "meaning": cause,
                "next": advice(code, next_step, boot, options.args),
                "stopped": run.stopped,
                "reset": reset,
                "signal": int(signalled.group(1)) if signalled else None,
                "output": self.output_path,
                "output_bytes": len(run.stdout),
                "output_tail": tail_lines(run.stdout),
                "stderr": stderr_text,
            },
            "runner_failure": runner_failure,
            "nothing_flashed": nothing,
            "warnings": warnings,
            "arguments": [{"argument": a, "note": n} for a, n in explain_arguments(options.args)],
            "keys": {"supplied": len(options.key_bytes), "prompts": run.stdout.count(PROMPT)},
            "image": self.image,
            "rom_size": layout["rom_size"],
            "rom_base": layout["rom_base"],
            "layout_blocks": [dict(b, offset=b["address"] - layout["rom_base"], noncritical=n)
                              for b, n in zip(layout["blocks"], marks["primary"])],
            "blocks": records,
            "boot": boot,
            "boot_secondary": secondary,
            "picture": options.picture,
            "history": None,
        }
        if run.stopped or signalled:
            report["status"] = STOPPED
        elif runner_failure:
            report["status"] = FAILED
        elif options.strict and code == 0 and warnings:
            report["status"] = STRICT
        else:
            report["status"] = code
        if options.picture:
            svg_picture(report, options.picture)
        report["history"] = append_history(self.path, report)
        self.report = report


def tail_lines(stdout, count=TAIL_LINES):
    """The last lines of the output as a terminal shows them: each carriage
    return starts the line again and what follows overwrites it."""
    text = stdout.decode("utf-8", "replace")
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    shown = []
    for line in lines[-count:]:
        screen = ""
        for part in line.split("\r"):
            screen = part + screen[len(part):]
        shown.append(screen.rstrip())
    return shown


def advice(code, next_step, boot, args):
    """What to do next: the table's text, or what the flash shows calls for.
    A ROM ID that reads FFFFFFFFFFFFFFFF went with a block that a failed
    write erased: the same update again ends with 4 and needs /x."""
    again = " ".join(shlex.quote(a)
                     for a in ["/x"] + [a for a in args if a[:2] not in ("/x", "/X")])
    if code == 4 and boot["rom_id_before_hex"] == ERASED_ROM_ID:
        return ("The flash's ROM ID reads %s: an update that failed half-way erased the block "
                "that holds it. Do not restart the machine; repeat the update with /x added "
                "(ktqilnx %s), with the same, checked image (RECOVERY in ktqilnx(8))."
                % (ERASED_ROM_ID, again))
    if code in (67, 68, 69) and boot["rom_id_hex"] == ERASED_ROM_ID:
        return ("%s The flash's ROM ID now reads %s, so the same update again ends with 4: "
                "repeat it with /x added (ktqilnx %s)." % (next_step, ERASED_ROM_ID, again))
    return next_step


def rehearse_all(options, scratch):
    program = find_tool("ktqilnx", options.program)
    kind = program_kind(program)
    if options.kernel is not None:
        if kind != "vpc":
            raise Failure("--kernel runs a Linux program (ktqilnx); %s is none" % program)
        kind = "linuxrun"
    runner = find_tool(kind)
    tools = {"kind": kind, "runner": runner, "program": program, "mkrom": find_tool("mkrom")}
    rehearsals = []
    for number, machine in enumerate(options.machine):
        directory = os.path.join(scratch, str(number))
        os.mkdir(directory)
        rehearsals.append(Rehearsal(options, machine, directory, tools))
    single = len(rehearsals) == 1

    def each(step):
        """step of every rehearsal side by side; in a fleet, a rehearsal
        that fails a step keeps its failure and the others go on."""
        def one(rehearsal):
            try:
                step(rehearsal)
            except (Failure, OSError) as error:
                if single:
                    raise
                rehearsal.failure = error_text(error)
        return one

    side_by_side(each(Rehearsal.prepare), rehearsals)
    ready = [r for r in rehearsals if r.failure is None]
    runs = [r.run for r in ready]
    echo = single and not options.json
    if runs:
        if kind == "vpc":
            run_vpc_all(runner, program, runs, echo)
        elif kind == "linuxrun":
            in_batches(lambda linuxrun, program, batch, directory: run_linuxrun_all(
                linuxrun, program, batch, directory, options.kernel), runner, program, runs,
                scratch)
        else:
            in_batches(run_efirun_all if kind == "efirun" else run_winrun_all, runner, program,
                       runs, scratch)
        if echo and kind != "vpc":
            sys.stdout.buffer.write(runs[0].stdout)
            sys.stdout.flush()
            sys.stderr.buffer.write(runs[0].stderr)

    side_by_side(each(Rehearsal.finish), ready)
    return rehearsals


def error_text(error):
    if isinstance(error, OSError) and error.filename is None:
        return error.strerror
    return str(error)


# ---------------------------------------------------------------------------
# The report


def print_report(report, out):
    w = out.write
    program = report["program"]
    under = report["runner"]
    if report["kernel"]:
        under += ", on Debian's %s kernel" % report["kernel"]
    w("\n== rehearse: %s %s (under %s)\n" % (os.path.basename(program["path"]),
                                             " ".join(shlex.quote(a) for a in report["args"]),
                                             under))
    w("   on %s (%s)\n" % (report["machine"], "in place" if report["in_place"]
                           else "a copy: the machine directory keeps its regions"))
    if report["runner_failure"]:
        w("the run failed before or around the program: %s\n" % report["runner_failure"])
    elif program["stopped"]:
        w("the run was stopped: %s\n" % program["stopped"])
    elif program["reset"]:
        w("the program restarted the machine (/r); a real machine reboots here\n")
    elif program["signal"]:
        w("the program was killed by signal %d\n" % program["signal"])
    if program["code"] is not None:
        w("exit code %d: %s\n"
          % (program["code"], program["meaning"] or "not a code of the program"))
        if program["next"]:
            w("  what to do next: %s\n" % program["next"])
    if report["nothing_flashed"]:
        w("WARNING: %s: the command line asks for an update, but the run erased and wrote "
          "no block\n" % report["nothing_flashed"])
    for item in report["arguments"]:
        w("  argument %s: %s\n" % (shlex.quote(item["argument"]), item["note"]))
    if report["keys"]["prompts"] or report["keys"]["supplied"]:
        w("key presses: %d supplied, %d prompt%s shown\n" % (
            report["keys"]["supplied"], report["keys"]["prompts"],
            "" if report["keys"]["prompts"] == 1 else "s"))
    image = report["image"]
    if image is not None:
        w("image %s: %d bytes%s for a ROM of %d; ROM ID \"%s\", the flash's \"%s\" (%s); "
          "boot-block sum %s\n" % (
              " + ".join(image["files"]), image["file_bytes"],
              " in %d pieces" % len(image["files"]) if len(image["files"]) > 1 else "",
              image["rom_size"], image["image_rom_id"], image["flash_rom_id"],
              "the first 5 bytes match" if image["rom_id_matches"] else "the first 5 bytes differ",
              boot_sum_text(image)))
    records = report["blocks"]
    if not records:
        w("flash: no block was erased or written; every region is unchanged\n")
    for region in [name for name, _ in REGIONS if any(r["region"] == name for r in records)]:
        mine = [r for r in records if r["region"] == region]
        w("flash, %s region (ROM base 0x%08X):\n" % (region, report["rom_base"]))
        w("  %-14s %-23s %-23s %-12s %s\n" % ("", "flash address", "file offset", "size", "state"))
        for items in ranges(mine):
            span, address, offset, size = block_span(items)
            note = marks(items[0])
            w("  %-14s %-23s %-23s %-12s %s%s\n" % (span, address, offset, size,
                                                    STATES[items[0]["state"]],
                                                    " (%s)" % note if note else ""))
        counts = summary_counts(mine)
        w("  %s\n" % ", ".join("%d %s" % (counts[s], STATES[s]) for s in STATES))
        needless = [r for r in mine if r["erased_without_need"]]
        if needless:
            w("  erased without need: %d block%s (%s): the same bytes before and after the "
              "run\n" % (
                len(needless), "" if len(needless) == 1 else "s",
                index_ranges([r["index"] for r in needless])))
    for boot in (report["boot"], report["boot_secondary"]):
        if boot is None:
            continue
        w("boot check, %s region: ROM ID \"%s\" (%s; before the run \"%s\"), " % (
            boot["region"], boot["rom_id"], boot["rom_id_hex"], boot["rom_id_before"]))
        if boot["sum"] is None:
            w("no boot blocks\n")
        else:
            w("boot-block sum 0x%08X\n" % boot["sum"])
        if boot["boots"]:
            w("  the machine would still boot from its %s BIOS\n" % boot["region"])
        else:
            w("  the machine would NOT boot from its %s BIOS: %s\n" % (
                boot["region"], "; ".join(boot["reasons"])))
    w("output: %s (%d bytes)\n" % (program["output"], program["output_bytes"]))
    if report["picture"]:
        w("picture: %s\n" % report["picture"])
    if report["history"]:
        w("history: %s\n" % report["history"])
    if report["status"] == STRICT:
        w("--strict: exit %d, as the warnings above say the run did not do what it was "
          "asked\n" % STRICT)


def append_history(directory, report):
    counts = summary_counts(report["blocks"])
    changed = [r for r in report["blocks"] if r["state"] in ("changed", "erased", "partial")]
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    code = report["program"]["code"]
    line = "%s exit=%s changed=%d same=%d erased=%d partial=%d%s%s args=%s\n" % (
        stamp, ("stopped" if report["program"]["stopped"] else "none") if code is None else code,
        counts["changed"], counts["same"],
        counts["erased"], counts["partial"],
        " blocks=%s" % ",".join("%s:0x%08X" % (r["region"], r["address"]) for r in changed[:32])
        if changed else "",
        " in-place" if report["in_place"] else "",
        " ".join(shlex.quote(a) for a in report["args"]))
    path = os.path.join(directory, "history")
    with open(path, "a") as history:
        history.write(line)
    return path


# ---------------------------------------------------------------------------
# The picture

# Advance widths of DejaVu Sans (what "sans-serif" is on Debian) for the
# characters from space to "~", in 1/2048 em: the legend and the address
# labels are laid out by the widths of their texts, not by a guess per
# character.
GLYPH_WIDTHS = (
    651, 821, 942, 1716, 1303, 1946, 1597, 563, 799, 799, 1024, 1716, 651, 739, 651, 690,
    1303, 1303, 1303, 1303, 1303, 1303, 1303, 1303, 1303, 1303, 690, 690, 1716, 1716, 1716, 1087,
    2048, 1401, 1405, 1430, 1577, 1294, 1178, 1587, 1540, 604, 604, 1343, 1141, 1767, 1532, 1612,
    1235, 1612, 1423, 1300, 1251, 1499, 1401, 2025, 1403, 1251, 1403, 799, 690, 799, 1716, 1024,
    1024, 1255, 1300, 1126, 1300, 1260, 721, 1300, 1298, 569, 569, 1186, 569, 1995, 1298, 1253,
    1300, 1300, 842, 1067, 803, 1298, 1212, 1675, 1212, 1212, 1075, 1303, 690, 1303, 1716)
FONT = "DejaVu Sans, sans-serif"

COLOURS = {
    "unchanged": "#d9d9d9",
    "same": "#9ecae1",
    "changed": "#31a354",
    "erased": "#ffffff",
    "partial": "#fd8d3c",
}
# After a failed run each block is coloured by what the technician must do.
ACTIONS = {
    "rewrite": ("#e31a1c", "must be written again: repeat the update at once, do not restart"),
    "written": ("#fed976", "written before the failure: the repeated update writes it again"),
    "untouched": ("#d9d9d9", "not touched by the run"),
}
WIDTH, MARGIN, BAR = 960, 20, 44
FAILED_MARK = "#000000"


def text_width(text, size):
    units = sum(GLYPH_WIDTHS[ord(c) - 32] if 32 <= ord(c) < 127 else 2048 for c in text)
    return units * size / 2048.0


def fit(text, size, width):
    """text, shortened with "..." until it fits width."""
    if text_width(text, size) <= width:
        return text
    while text and text_width(text + "...", size) > width:
        text = text[:-1]
    return text + "..."


def action_of(record):
    if record["state"] in ("erased", "partial"):
        return "rewrite"
    if record["state"] in ("changed", "same"):
        return "written"
    return "untouched"


def svg_text(x, y, text, size=11, anchor="start", extra=""):
    return '<text x="%.1f" y="%.1f" font-size="%d" text-anchor="%s"%s>%s</text>' % (
        x, y, size, anchor, extra, html.escape(text))


def legend(parts, entries, y):
    """Swatch and text after one another, a new line where the next would
    not fit: each entry as wide as its text is. Returns the y below."""
    x, line = MARGIN, 18
    for fill, label, stroke in entries:
        need = 14 + 6 + text_width(label, 11) + 18
        if x > MARGIN and x + need > WIDTH - MARGIN:
            x, y = MARGIN, y + line
        parts.append('<rect x="%.1f" y="%.1f" width="14" height="14" fill="%s" %s/>'
                     % (x, y - 11, fill, stroke))
        parts.append(svg_text(x + 20, y, label))
        x += need
    return y + line


def svg_picture(report, path):
    records = report["blocks"]
    regions = [name for name, _ in REGIONS if any(r["region"] == name for r in records)]
    if not regions:
        regions = ["primary"]
        records = [dict(r, region="primary", state="unchanged", erased_without_need=False,
                        failed=False) for r in report["layout_blocks"]]
    program = report["program"]
    failed = program["code"] != 0
    name = os.path.basename(program["path"])
    if program["code"] is not None:
        ending = "exit %d: %s" % (program["code"],
                                  program["meaning"] or "not a code of the program")
    elif program["stopped"]:
        ending = "stopped: " + program["stopped"]
    else:
        ending = "failed: " + (report["runner_failure"] or "the program was killed")
    title = "%s %s  -  %s" % (name, " ".join(report["args"]), ending)
    boot = report["boot"]
    verdict = "would boot from its primary BIOS" if boot["boots"] else \
        "would NOT boot from its primary BIOS: " + "; ".join(boot["reasons"])
    inner = WIDTH - 2 * MARGIN
    parts = [svg_text(MARGIN, 28, fit(title, 15, inner), 15, extra=' font-weight="bold"'),
             svg_text(MARGIN, 48, fit(verdict, 12, inner), 12,
                      extra='' if boot["boots"] else ' fill="#b10026"')]
    y = 72
    base, size = report["rom_base"], report["rom_size"]
    scale = inner / float(size)
    for region in regions:
        mine = [r for r in records if r["region"] == region]
        parts.append(svg_text(MARGIN, y + 14, "%s region, 0x%08X-0x%08X (%d KB)" % (
            region, base, base + size - 1, size // 1024), 13))
        top = y + 34
        if any(r["failed"] for r in mine):
            top += 16
        for record in mine:
            x = MARGIN + (record["offset"]) * scale
            width = record["size"] * scale
            state = record["state"]
            fill = ACTIONS[action_of(record)][0] if failed else COLOURS[state]
            tip = "block %d at 0x%08X, offset 0x%08X, size 0x%X: %s" % (
                record["index"], record["address"], record["offset"], record["size"], STATES[state])
            if record.get("erased_without_need"):
                tip += ", erased without need"
            if record["failed"]:
                tip += ", the program's error names it"
            stroke = 'stroke="#000000" stroke-width="2.5"' if record["boot"] else \
                'stroke="#555555" stroke-width="0.8"'
            if record.get("erased_without_need"):
                stroke += ' stroke-dasharray="4 2"'
            action = ' data-action="%s"' % action_of(record) if failed else ""
            parts.append('<rect class="block" data-region="%s" data-index="%d" data-state="%s"%s '
                         'x="%.2f" y="%d" width="%.2f" height="%d" fill="%s" %s>'
                         '<title>%s</title></rect>'
                         % (region, record["index"], state, action, x, top, width, BAR, fill,
                            stroke, html.escape(tip)))
            label = ("B" if record["boot"] else "") + ("N" if record["noncritical"] else "")
            if label and width >= text_width(label, 11) + 4:
                parts.append(svg_text(x + width / 2, top + BAR / 2 + 4, label, anchor="middle"))
            if record["failed"]:
                middle = x + width / 2
                parts.append('<path class="failed" d="M %.1f %d l -7 -12 h 14 z" fill="%s"/>'
                             % (middle, top - 2, FAILED_MARK))
                mark = "failed here: 0x%08X" % record["address"]
                anchor = "middle"
                if middle - text_width(mark, 11) / 2 < MARGIN:
                    anchor, middle = "start", max(MARGIN, x)
                elif middle + text_width(mark, 11) / 2 > WIDTH - MARGIN:
                    anchor, middle = "end", min(WIDTH - MARGIN, x + width)
                parts.append(svg_text(middle, top - 18, mark, extra=' font-weight="bold"',
                                      anchor=anchor))
                parts.append('<rect x="%.2f" y="%d" width="%.2f" height="%d" fill="none" '
                             'stroke="%s" stroke-width="3"/>' % (x, top, width, BAR, FAILED_MARK))
        # Addresses below the bar, turned upright: each block's start where it
        # leaves room after the one before, and the region's two ends always.
        labels = [(MARGIN + r["offset"] * scale, r["address"]) for r in mine]
        ends = [(MARGIN, base), (WIDTH - MARGIN, base + size - 1)]
        height = text_width("0x00000000", 10)
        shown, last = [], None
        room = 13
        for x, address in labels:
            if (last is None or x - last >= room) and x <= WIDTH - MARGIN - room - 4:
                shown.append((x, address))
                last = x
        if not shown or shown[0][1] != base:
            shown.insert(0, ends[0])
        shown.append(ends[1])
        for x, address in shown:
            label_x = x + 4 if x < WIDTH - MARGIN else x
            parts.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#333333"/>'
                         % (x, top + BAR, x, top + BAR + 5))
            parts.append('<text class="address" x="%.1f" y="%.1f" font-size="10" text-anchor="end" '
                         'transform="rotate(-90 %.1f %.1f)">0x%08X</text>'
                         % (label_x, top + BAR + 7, label_x, top + BAR + 7, address))
        y = top + BAR + 10 + height + 12
    if failed:
        entries = [(fill, text, 'stroke="#555555"') for fill, text in ACTIONS.values()]
    else:
        entries = [(COLOURS[state], STATES[state], 'stroke="#555555"') for state in STATES]
    y = legend(parts, entries, y + 4)
    y = legend(parts, [("#ffffff", "thick border, B: boot block",
                        'stroke="#000000" stroke-width="2.5"'),
                       ("#ffffff", "N: non-critical block", 'stroke="#555555"'),
                       ("#ffffff", "dashed border: erased without need",
                        'stroke="#555555" stroke-dasharray="4 2"'),
                       (FAILED_MARK, "the block the program's error names", 'stroke="#000000"')],
               y)
    height = int(y + 6)
    head = ['<?xml version="1.0" encoding="UTF-8"?>',
            '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
            'font-family="%s" font-size="11">' % (WIDTH, height, WIDTH, height, FONT),
            '<title>%s</title>' % html.escape(title),
            '<rect width="100%" height="100%" fill="#ffffff"/>']
    with open(path, "w") as out:
        out.write("\n".join(head + parts + ["</svg>"]) + "\n")


# ---------------------------------------------------------------------------
# Several machines: one table


def fleet_row(rehearsal):
    report = rehearsal.report
    if report is None:
        return [rehearsal.machine, "125", "rehearse failed: " + rehearsal.failure, "-", "-"]
    program = report["program"]
    if program["code"] is not None:
        code, meaning = str(program["code"]), program["meaning"] or "not a code of the program"
    elif program["stopped"]:
        code, meaning = "stopped", program["stopped"]
    else:
        code, meaning = "failed", report["runner_failure"] or "the program was killed"
    if report["nothing_flashed"]:
        meaning += "; " + report["nothing_flashed"]
    changed = len([r for r in report["blocks"] if r["state"] in ("changed", "erased", "partial")])
    checks = [c for c in (report["boot"], report["boot_secondary"]) if c is not None]
    boots = "yes" if all(c["boots"] for c in checks) else "NO: " + "; ".join(
        "%s: %s" % (c["region"], "; ".join(c["reasons"])) for c in checks if not c["boots"])
    return [rehearsal.machine, code, meaning, "%d of %d" % (changed, len(report["layout_blocks"])),
            boots]


def print_fleet(rehearsals, args, program, out):
    out.write("== rehearse: %s %s on %d machines\n" % (
        os.path.basename(program), " ".join(shlex.quote(a) for a in args), len(rehearsals)))
    rows = [["machine", "exit", "meaning", "changed", "would boot"]] + \
        [fleet_row(r) for r in rehearsals]
    widths = [max(len(row[column]) for row in rows) for column in range(4)]
    for row in rows:
        cells = "  ".join(cell.ljust(width) for cell, width in zip(row, widths))
        out.write(cells + "  " + row[4] + "\n")


def fleet_status(rehearsals):
    for rehearsal in rehearsals:
        status = FAILED if rehearsal.report is None else rehearsal.report["status"]
        if status != 0:
            return status
    return 0


def print_json(document, out):
    json.dump(document, out, indent=1)
    out.write("\n")


def main(argv):
    options = parse_options(argv)
    scratch = tempfile.mkdtemp(prefix="rehearse-")
    try:
        try:
            rehearsals = rehearse_all(options, scratch)
        except Stopped as stop:
            end_children()
            return stopped(options, stop.number)
        except (Failure, OSError) as error:
            end_children()
            message = error_text(error)
            if options.json:
                print_json({"schema": SCHEMA, "error": message, "status": FAILED}, sys.stdout)
            else:
                sys.stderr.write("rehearse: %s\n" % message)
            return FAILED
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    program = rehearsals[0].tools["program"]
    if len(rehearsals) == 1:
        report = rehearsals[0].report
        if options.json:
            print_json(report, sys.stdout)
        else:
            print_report(report, sys.stdout)
        return report["status"]
    status = fleet_status(rehearsals)
    if options.json:
        print_json({"schema": SCHEMA, "args": options.args, "program": program, "status": status,
                    "machines": [r.report if r.report is not None else
                                 {"schema": SCHEMA, "machine": r.machine, "error": r.failure,
                                  "status": FAILED} for r in rehearsals]}, sys.stdout)
    else:
        print_fleet(rehearsals, options.args, program, sys.stdout)
    return status


def stopped(options, number):
    message = ("stopped by %s: the runs were ended and the machine directories keep what they "
               "held before" % signal.Signals(number).name)
    if options.json:
        print_json({"schema": SCHEMA, "error": message, "status": STOPPED}, sys.stdout)
    else:
        sys.stderr.write("rehearse: %s\n" % message)
    return STOPPED


if __name__ == "__main__":
    # A reader that goes away ends rehearse quietly, as it ends other tools.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    for stop_signal in STOP_SIGNALS:
        signal.signal(stop_signal, on_stop_signal)
    try:
        status = main(sys.argv[1:])
        # ktqiwin's 256 (a failed restart) does not fit an exit status; the
        # report holds the code.
        sys.exit(255 if status > 255 else status)
    except Stopped:
        # A stop before or after the runs: nothing of the machine is changed.
        end_children()
        sys.exit(STOPPED)
