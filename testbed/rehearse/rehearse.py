#!/usr/bin/env python3
"""rehearse: runs the real ktqilnx on a test machine and tells what the run
did to the flash.

  rehearse --machine DIR [--keys N | --keys-from FILE] [--json]
           [--picture FILE.svg] [--in-place] [--program FILE] -- ARGS...

The program runs under vpc on a copy of DIR (on DIR itself with
--in-place), in that directory, so file names in ARGS are relative to DIR.
Key presses for the "Insert BIOS Flash disk" prompts come from --keys N (N
presses of Enter) or --keys-from FILE (one byte a key); a run that waits for
a key beyond them is stopped and reported. The report: the program's output
and exit code with what the code means and what to do next; every flash block
(address, file offset, size) as unchanged, rewritten with the same bytes,
changed, left erased or partly written; the blocks erased without need;
whether the machine would still boot (ROM ID and boot-block sum of the
primary region); "exit 0 but nothing was flashed" when the command line
asked for an update that did not happen. A line goes to DIR/history for
every run. --json prints the report as one JSON document, --picture writes
an SVG map of the flash with one cell per block.

Exit status: the program's own exit code; 124 when the run was stopped
before the program ended (a key press that was not supplied, or the program
was killed); 125 when rehearse, vpc or the machine directory failed.
"""

import datetime
import fcntl
import html
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

STOPPED = 124
FAILED = 125

REGIONS = (("primary", "primary.rom"), ("secondary", "secondary.rom"),
           ("diagnostic", "diag.rom"))
PROMPT = b"Insert BIOS Flash disk "
I386_READ = 3

# The one exit-code table (docs/exit-codes.md), put in when rehearse is built.
EXIT_CODES = r'''@KTQI_EXIT_CODES@'''

STATES = {
    "unchanged": "unchanged",
    "same": "rewritten with the same bytes",
    "changed": "changed",
    "erased": "left erased",
    "partial": "partly written",
}
COLOURS = {
    "unchanged": "#d9d9d9",
    "same": "#9ecae1",
    "changed": "#31a354",
    "erased": "#ffffff",
    "partial": "#fd8d3c",
}


class Failure(Exception):
    pass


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


def usage(message):
    sys.stderr.write("rehearse: %s\nusage: rehearse --machine DIR [--keys N | --keys-from FILE] "
                     "[--json] [--picture FILE.svg] [--in-place] [--program FILE] -- ARGS...\n"
                     % message)
    sys.exit(FAILED)


def parse_options(argv):
    if argv in (["--help"], ["-h"]):
        sys.stdout.write(__doc__)
        sys.exit(0)
    options = {"machine": None, "keys": b"", "json": False, "picture": None,
               "in_place": False, "program": None}
    keys_given = False
    if "--" not in argv:
        usage("the program's arguments follow '--'")
    split = argv.index("--")
    own, options["args"] = argv[:split], argv[split + 1:]
    i = 0
    while i < len(own):
        option = own[i]
        if option in ("--json", "--in-place"):
            options[option[2:].replace("-", "_")] = True
            i += 1
            continue
        if i + 1 >= len(own):
            usage("unknown option or missing value: %s" % option)
        value = own[i + 1]
        i += 2
        if option == "--machine":
            options["machine"] = value
        elif option == "--picture":
            options["picture"] = value
        elif option == "--program":
            options["program"] = value
        elif option in ("--keys", "--keys-from"):
            if keys_given:
                usage("give --keys or --keys-from once")
            keys_given = True
            if option == "--keys":
                if not value.isdigit():
                    usage("--keys needs a number, not '%s'" % value)
                options["keys"] = b"\r" * int(value)
            else:
                try:
                    with open(value, "rb") as keys:
                        options["keys"] = keys.read()
                except OSError as error:
                    usage("cannot read %s: %s" % (value, error.strerror))
        else:
            usage("unknown option: %s" % option)
    if options["machine"] is None:
        usage("--machine DIR is required")
    if not os.path.isdir(options["machine"]):
        usage("%s is not a directory" % options["machine"])
    return options


def find_tool(name, given=None):
    if given is not None:
        return os.path.abspath(given)
    here = os.path.dirname(os.path.realpath(__file__))
    for directory in (here, os.path.join(here, "..", "sbin")):
        path = os.path.join(directory, name)
        if os.path.exists(path):
            return os.path.normpath(path)
    raise Failure("%s not found next to rehearse (%s)" % (name, here))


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


def check_image(mkrom, machine, data, scratch, name):
    """mkrom --check of region bytes on the machine: layout, ROM ID, sum."""
    path = os.path.join(scratch, name)
    with open(path, "wb") as out:
        out.write(data)
    done = subprocess.run([mkrom, "--check", path, "--machine", machine, "--json"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode not in (0, 1):
        raise Failure(done.stderr.decode("utf-8", "replace").strip() or "mkrom --check failed")
    return json.loads(done.stdout.decode("utf-8"))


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
    done = subprocess.run([mkrom, "--check", path, "--machine", work, "--json"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode not in (0, 1):
        return None
    check = json.loads(done.stdout.decode("utf-8"))
    check["files"] = [os.path.relpath(f, work) if not os.path.isabs(name) else f
                      for f in check["files"]]
    return check


def rom_kb(machine):
    """The ROM size machine.conf gives, only to size an erased region for the
    first check; mkrom then reports the real geometry."""
    kb = 512
    try:
        with open(os.path.join(machine, "machine.conf"), errors="replace") as conf:
            for line in conf:
                key, _, value = line.partition("=")
                if key.strip() == "rom_kb":
                    kb = int(value.split("#")[0].strip(), 0)
    except (OSError, ValueError):
        pass
    return max(1, min(kb, 65535))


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


# ---------------------------------------------------------------------------
# Running the program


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


def run_program(vpc, program, work, args, keys, echo):
    command = [vpc, "--machine", work, "--", program] + list(args)
    process = subprocess.Popen(command, cwd=work, stdin=subprocess.PIPE,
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
            process.stdin.write(keys)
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
        thread.start()
    stopped = None
    while process.poll() is None:
        prompts = bytes(output["stdout"]).count(PROMPT)
        if prompts > len(keys) or (fed.is_set() and waits_for_key(process.pid)):
            stopped = ("the program waits for key press %d at the prompt for the next piece; "
                       "%d supplied (--keys N or --keys-from FILE)" % (len(keys) + 1, len(keys)))
            process.send_signal(signal.SIGTERM)
            process.wait()
            break
        # Ends as soon as the program does; a plain sleep cost most runs more
        # than the run itself.
        try:
            process.wait(0.05)
        except subprocess.TimeoutExpired:
            pass
    for thread in threads:
        thread.join()
    try:
        process.stdin.close()
    except BrokenPipeError:
        pass
    return {"stdout": bytes(output["stdout"]), "stderr": bytes(output["stderr"]),
            "status": process.returncode, "stopped": stopped}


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
                notes.append((arg, "no file name, so nothing to do: write %s:FILE as one argument" % key))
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
    if check["image_rom_id_hex"] == "FF" * 8 and earlier["image_rom_id_hex"] != "FF" * 8:
        reasons.append("the ROM ID is erased")
    if check["boot_area"] is not None and not check["boot_area"]["valid"]:
        # A flash saved from a running machine may carry a sum this check
        # does not accept; the run is to blame only for a sum it changed.
        unchanged = earlier["boot_area"] is not None and earlier["boot_area"]["sum"] == check["boot_area"]["sum"]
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
        return "block %d" % first["index"], "0x%08X" % first["address"], "0x%08X" % first["offset"], \
            "0x%X" % first["size"]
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


def print_report(report, out):
    w = out.write
    program = report["program"]
    w("\n== rehearse: ktqilnx %s\n" % " ".join(shlex.quote(a) for a in report["args"]))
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
        w("exit code %d: %s\n" % (program["code"], program["meaning"] or "not a code of ktqilnx"))
        if program["next"]:
            w("  what to do next: %s\n" % program["next"])
    if report["nothing_flashed"]:
        w("WARNING: %s: the command line asks for an update, but the run erased and wrote "
          "no block\n" % report["nothing_flashed"])
    for arg, note in report["arguments"]:
        w("  argument %s: %s\n" % (shlex.quote(arg), note))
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
            w("  erased without need: %d block%s (%s): the same bytes before and after the run\n" % (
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
    if report["picture"]:
        w("picture: %s\n" % report["picture"])
    if report["history"]:
        w("history: %s\n" % report["history"])


def svg_picture(report, path):
    records = report["blocks"]
    regions = [name for name, _ in REGIONS if any(r["region"] == name for r in records)]
    if not regions:
        regions = ["primary"]
        records = [dict(r, region="primary") for r in report["layout_blocks"]]
    per_row, cell, gap = 16, 36, 4
    rows = {region: (len([r for r in records if r["region"] == region]) + per_row - 1) // per_row
            for region in regions}
    boot = report["boot"]
    verdict = ["would boot from its primary BIOS"] if boot["boots"] else \
        ["would NOT boot from its primary BIOS:"] + ["- " + reason for reason in boot["reasons"]]
    width = 20 + per_row * (cell + gap) + 20
    top_margin = 44 + 16 * len(verdict)
    height = top_margin + sum(40 + rows[r] * (cell + gap) for r in regions) + 110
    parts = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
             'font-family="sans-serif" font-size="11">' % (width, height),
             '<title>ktqilnx %s</title>' % html.escape(" ".join(report["args"])),
             '<text x="20" y="24" font-size="14">ktqilnx %s: exit %s</text>' % (
                 html.escape(" ".join(report["args"])),
                 report["program"]["code"] if report["program"]["code"] is not None else "none")]
    for n, line in enumerate(verdict):
        parts.append('<text x="20" y="%d">%s</text>' % (44 + 16 * n, html.escape(line)))
    y = top_margin
    for region in regions:
        parts.append('<text x="20" y="%d" font-size="13">%s region</text>' % (y + 20, region))
        y += 30
        mine = [r for r in records if r["region"] == region]
        for n, record in enumerate(mine):
            x = 20 + (n % per_row) * (cell + gap)
            top = y + (n // per_row) * (cell + gap)
            state = record.get("state", "unchanged")
            tip = "block %d at 0x%08X, offset 0x%08X, size 0x%X: %s" % (
                record["index"], record["address"], record["offset"], record["size"], STATES[state])
            if record.get("erased_without_need"):
                tip += ", erased without need"
            stroke = 'stroke="#000000" stroke-width="3"' if record["boot"] else \
                'stroke="#666666" stroke-width="1"'
            if record.get("erased_without_need"):
                stroke += ' stroke-dasharray="4 2"'
            parts.append('<rect class="block" data-region="%s" data-index="%d" data-state="%s" '
                         'x="%d" y="%d" width="%d" height="%d" fill="%s" %s><title>%s</title></rect>' % (
                             region, record["index"], state, x, top, cell, cell, COLOURS[state],
                             stroke, html.escape(tip)))
            label = ("B" if record["boot"] else "") + ("N" if record["noncritical"] else "")
            if label:
                parts.append('<text x="%d" y="%d" text-anchor="middle">%s</text>' % (
                    x + cell // 2, top + cell // 2 + 4, label))
        y += rows[region] * (cell + gap) + 10
    y += 10
    for n, state in enumerate(STATES):
        x = 20 + (n % 3) * 190
        top = y + (n // 3) * 22
        parts.append('<rect x="%d" y="%d" width="14" height="14" fill="%s" stroke="#666666"/>'
                     % (x, top, COLOURS[state]))
        parts.append('<text x="%d" y="%d">%s</text>' % (x + 20, top + 11, STATES[state]))
    parts.append('<text x="20" y="%d">thick border, B: boot block; N: non-critical block; '
                 'dashed border: erased without need</text>' % (y + 62))
    parts.append("</svg>")
    with open(path, "w") as out:
        out.write("\n".join(parts) + "\n")


def check_writable(path, what):
    """Opens path for appending and closes it again, so that a report that
    could not be kept is found out before the program runs."""
    try:
        with open(path, "a"):
            pass
    except OSError as error:
        raise Failure("cannot write %s %s: %s" % (what, path, error.strerror))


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


def copy_machine(machine, work):
    """Copies the machine under a shared lock, so that no run's save lands
    half-way into the copy; a save that a killed run left comes along whole
    and vpc's load of the copy completes or discards it."""
    try:
        fd = os.open(machine, os.O_RDONLY | os.O_DIRECTORY)
    except OSError as error:
        raise Failure("%s: %s" % (machine, error.strerror)) from None
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except BlockingIOError:
            raise Failure("%s: the machine directory is in use by another run" % machine) from None
        shutil.copytree(machine, work, symlinks=True, ignore=shutil.ignore_patterns("history"))
    finally:
        os.close(fd)


def rehearse(options, scratch):
    mkrom = find_tool("mkrom")
    vpc = find_tool("vpc")
    program = find_tool("ktqilnx", options["program"])
    machine = os.path.abspath(options["machine"])
    if options["in_place"]:
        work = machine
    else:
        work = os.path.join(scratch, "machine")
        copy_machine(machine, work)
    before = read_regions(work, rom_kb(work) * 1024)
    try:
        layout = check_image(mkrom, work, before["primary"], scratch, "layout.rom")
    except Failure as failure:
        # mkrom names the files of the copy, which is gone when this is read.
        raise Failure(str(failure).replace(work, options["machine"].rstrip("/") or "/"))
    before = read_regions(work, layout["rom_size"])

    image_name = image_argument(options["args"])
    image = check_update_image(mkrom, work, image_name) if image_name else None
    check_writable(os.path.join(machine, "history"), "the history")
    if options["picture"]:
        check_writable(options["picture"], "the picture")
    run = run_program(vpc, program, work, options["args"], options["keys"], not options["json"])
    stderr_text = run["stderr"].decode("utf-8", "replace")
    status = run["status"]
    reset = "vpc: machine reset" in stderr_text
    signalled = re.search(r"vpc: the program was killed by signal (\d+)", stderr_text)
    runner_failure = None
    code = None
    if not run["stopped"] and not signalled:
        if status == FAILED or status < 0:
            lines = [l for l in stderr_text.splitlines() if l.startswith("vpc: ")]
            runner_failure = "; ".join(lines) or "vpc ended with status %d" % status
        else:
            code = status

    after = read_regions(work, layout["rom_size"])
    # vpc saves nothing from a run it stopped or could not carry through; a
    # commands.log there is an earlier run's.
    log = [] if run["stopped"] or runner_failure else parse_log(work)
    marks = noncritical_marks(layout, image)
    records = classify(layout, before, after, log, failed_block(run["stdout"]), marks)
    boot = boot_check(mkrom, work, scratch, layout, before, after, records, "primary")
    secondary = None
    if any(r["region"] == "secondary" for r in records):
        secondary = boot_check(mkrom, work, scratch, layout, before, after, records, "secondary")
    table = exit_code_table()
    cause, _, next_step = table.get(code, (None, None, None)) if code is not None else (None, None, None)
    report = {
        "machine": options["machine"],
        "in_place": options["in_place"],
        "args": options["args"],
        "program": {
            "path": program,
            "stdout": run["stdout"].decode("utf-8", "surrogateescape"),
            "stderr": stderr_text,
            "code": code,
            "meaning": cause,
            "next": next_step,
            "stopped": run["stopped"],
            "reset": reset,
            "signal": int(signalled.group(1)) if signalled else None,
        },
        "runner_failure": runner_failure,
        "nothing_flashed": nothing_flashed(options["args"], log, code, run["stopped"]),
        "arguments": explain_arguments(options["args"]),
        "keys": {"supplied": len(options["keys"]), "prompts": run["stdout"].count(PROMPT)},
        "image": image,
        "rom_size": layout["rom_size"],
        "rom_base": layout["rom_base"],
        "layout_blocks": [dict(b, offset=b["address"] - layout["rom_base"], noncritical=n)
                          for b, n in zip(layout["blocks"], marks["primary"])],
        "blocks": records,
        "boot": boot,
        "boot_secondary": secondary,
        "picture": options["picture"],
        "history": None,
    }
    if options["picture"]:
        svg_picture(report, options["picture"])
    report["history"] = append_history(machine, report)
    if run["stopped"] or signalled:
        return report, STOPPED
    if runner_failure:
        return report, FAILED
    return report, code


def main(argv):
    options = parse_options(argv)
    scratch = tempfile.mkdtemp(prefix="rehearse-")
    try:
        report, status = rehearse(options, scratch)
    except (Failure, OSError) as error:
        sys.stderr.write("rehearse: %s\n" % (error.strerror if isinstance(error, OSError)
                                              and error.filename is None else error))
        return FAILED
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if options["json"]:
        report["arguments"] = [{"argument": a, "note": n} for a, n in report["arguments"]]
        json.dump(report, sys.stdout, indent=1)
        sys.stdout.write("\n")
    else:
        print_report(report, sys.stdout)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
