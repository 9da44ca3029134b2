"""The FAT image a boot starts from: the tools, the copies of the machine
directories and the startup script that runs them."""

import os
import shutil
import subprocess

import machinedir
from efirun_qemu import MARK, find_program

# FAT16 holds at most 2 GB; a batch that needs more is split over boots.
IMAGE_LIMIT = 1800 << 20


class Item:
    def __init__(self, machine, args, stdin, driver):
        self.machine = os.path.abspath(machine)
        self.args = list(args)
        self.keys = list(stdin or b"")
        self.driver = driver
        self.result = None


def tree_size(path):
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            try:
                total += os.path.getsize(os.path.join(root, name))
            except OSError:
                pass
    return total


def item_room(item):
    # The copy, three regions and a saved image written by the run, and
    # slack for the log and small files.
    return tree_size(item.machine) + 4 * machinedir.rom_kb(item.machine) * 1024 + (4 << 20)


def shell_word(arg):
    """One argument as the shell must see it to pass it on unchanged:
    quoted when it holds blanks or is empty (the program takes an argument
    that begins with a quote up to the next quote), with '%' (variables)
    and '#' (comments) escaped by '^'. A '^' before anything else reaches
    the program as it is; arguments with a double quote never get here
    (see unpassable)."""
    escaped = "".join("^" + c if c in "%#" else c for c in arg)
    if arg == "" or any(c in arg for c in " \t<>|"):
        return '"%s"' % escaped
    return escaped


def run_directories(items):
    """The image directory number of each item: one per machine directory."""
    numbers, result = {}, []
    for item in items:
        key = os.path.realpath(item.machine)
        result.append(numbers.setdefault(key, len(numbers)))
    return result


def script_bytes(lines):
    return "".join(line + "\r\n" for line in lines).encode("latin-1")


def script_start(driver):
    lines = ["@echo -off", "fs0:", "set -v path fs0:\\ktqi\\;%path%"]
    if driver:
        lines.append("load -nc fs0:\\ktqi\\ktqifw.efi")
    return lines


def run_lines(n, item, run):
    """The script lines of run n on the copy in directory run (under \\runs,
    where the driver serves the copy to the program; see fwdriver.cpp).
    The runs of a script leave the current directory in the last copy."""
    return [
        "cd %s" % run,
        "set -v ktqirun %d" % n,
        "echo %s RUN %d" % (MARK.decode(), n),
        " ".join(shell_word(a) for a in item.args),
        "echo %s END %d %%lasterror%%" % (MARK.decode(), n),
    ]


def startup_script(items):
    directories = run_directories(items)
    lines = script_start(any(item.driver for item in items))
    for n, item in enumerate(items):
        lines.extend(run_lines(n, item, "\\runs\\%d" % directories[n]))
    lines += ["cd \\", "reset -s"]
    return script_bytes(lines)


def run_tool(args):
    completed = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if completed.returncode != 0:
        raise SystemExit("efirun: %s failed:\n%s" % (
            " ".join(args), completed.stdout.decode(errors="replace")))


def stage_tools(work, driver):
    stage = os.path.join(work, "stage")
    tools = os.path.join(stage, "ktqi")
    os.makedirs(tools)
    shutil.copy(find_program("ktqiefi.efi"), os.path.join(tools, "ktqiefi.efi"))
    if driver:
        shutil.copy(find_program("ktqifw.efi"), os.path.join(tools, "ktqifw.efi"))
        shutil.copy(find_program("ktqifwctl.efi"), os.path.join(tools, "ktqifwctl.efi"))
    return stage


def make_fat(work, stage, size):
    image = os.path.join(work, "fat.img")
    run_tool(["mkfs.fat", "-C", "-F", "16", "-n", "KTQIRUN", image, str(size // 1024)])
    entries = [os.path.join(stage, name) for name in sorted(os.listdir(stage))]
    run_tool(["mcopy", "-s", "-Q", "-m", "-i", image] + entries + ["::/"])
    return image


def build_image(work, items):
    stage = stage_tools(work, any(item.driver for item in items))
    for n, item in zip(run_directories(items), items):
        target = os.path.join(stage, "runs", str(n))
        if not os.path.exists(target):
            # A link that leads nowhere is a file the program cannot open.
            shutil.copytree(item.machine, target, ignore_dangling_symlinks=True)
    with open(os.path.join(stage, "startup.nsh"), "wb") as script:
        script.write(startup_script(items))

    size = (32 << 20) + sum(item_room(item) for item in items)
    size = min(size, IMAGE_LIMIT + (32 << 20))
    return make_fat(work, stage, size)


def serving_script():
    """The startup script of a serving boot: each run's files bring the
    script of that run (\\next.nsh), and a failed receive ends the boot."""
    lines = script_start(True) + [
        ":next",
        "fs0:\\ktqi\\ktqifwctl.efi receive",
        "if not %lasterror% == 0 then",
        "  reset -s",
        "endif",
        "fs0:\\next.nsh",
        "goto next",
    ]
    return script_bytes(lines)


def serving_image(work):
    stage = stage_tools(work, True)
    with open(os.path.join(stage, "startup.nsh"), "wb") as script:
        script.write(serving_script())
    return make_fat(work, stage, IMAGE_LIMIT + (32 << 20))
