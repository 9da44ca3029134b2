"""The kept boot: the state of a serving boot that waits for its first
request, saved once for these tools, firmware and emulator. A serving boot
resumes it in a fraction of a second instead of booting the firmware
(seconds under TCG), and every one starts from the same clean machine:
nothing of an earlier boot's runs is in it."""

import errno
import hashlib
import json
import os
import re
import shutil
import socket
import stat
import time

from efirun_qemu import (BOOT_TIMEOUT, HERE, OVMF_CODE, OVMF_VARS, SOURCES, Boot, bin_dir,
                         drop_work, find_program)
from efirun_exchange import new_exchange
from efirun_image import serving_image
from workdir import new_work, owned_alone, release_work

KEPT_FILES = ("fat.img", "vars.fd", "state")
TOOLS = ("ktqiefi.efi", "ktqifw.efi", "ktqifwctl.efi")
KEPT_NAME = re.compile(r"[0-9a-f]{32}")
# Set once a kept boot failed to resume: this efirun boots from then on.
kept_failed = []


def kept_root():
    """Where kept boots live: KTQI_EFIRUN_CACHE (empty: nowhere), else the
    build tree that holds the tools, else the user's cache."""
    configured = os.environ.get("KTQI_EFIRUN_CACHE")
    if configured is not None:
        return configured or None
    build = os.path.dirname(os.path.abspath(bin_dir()))
    if os.path.exists(os.path.join(build, "CMakeCache.txt")):
        return os.path.join(build, "efirun-boot")
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")
    return os.path.join(cache, "ktqi-efirun")


def kept_key():
    """Names what the kept state depends on: efirun, the image's files, the
    firmware and the emulator."""
    digest = hashlib.sha256()
    for path in [os.path.join(HERE, name) for name in SOURCES] + [OVMF_CODE, OVMF_VARS] + [
            find_program(name) for name in TOOLS]:
        with open(path, "rb") as source:
            digest.update(source.read())
    qemu = shutil.which("qemu-system-i386")
    if qemu is not None:
        info = os.stat(qemu)
        digest.update(("%s %d %d" % (qemu, info.st_size, info.st_mtime_ns)).encode())
    return digest.hexdigest()[:32]


def kept_boot():
    """The directory of the kept boot, kept now if there is none yet; None
    when there is no place for it or keeping failed."""
    root = kept_root()
    if root is None or kept_failed:
        return None
    path = os.path.join(root, kept_key())
    # Another user could put a state of their choosing there.
    if os.path.lexists(root) and not owned_alone(root, stat.S_ISDIR, follow=True):
        kept_failed.append(path)
        return None
    if all(os.path.lexists(os.path.join(path, name)) for name in KEPT_FILES):
        if owned_alone(path, stat.S_ISDIR) and all(
                owned_alone(os.path.join(path, name), stat.S_ISREG) for name in KEPT_FILES):
            return path
        drop_kept(path)
        return None
    try:
        return keep_boot(root, path)
    except OSError:
        kept_failed.append(path)
        return None


def keep_boot(root, path):
    """Boots a serving image, saves its state as soon as the guest waits for
    a request, and publishes it under path as one rename (efiruns beside
    this one may be doing the same)."""
    work = new_work("efirun-keep-")
    new = None
    try:
        image = serving_image(work)
        # The control socket exists only for this boot, in a directory
        # that is ours alone.
        control = os.path.join(work, "qmp")
        boot = Boot(work, image, {}, [new_exchange(work)], control=control)
        try:
            if not boot.wait(lambda: boot.receiving) or not save_state(
                    control, os.path.join(work, "state")):
                kept_failed.append(path)
                return None
        finally:
            boot.stop()
        os.makedirs(root, 0o700, exist_ok=True)
        if not owned_alone(root, stat.S_ISDIR, follow=True):
            kept_failed.append(path)
            return None
        new = new_work(".new-", root)
        sparse_copy(image, os.path.join(new, "fat.img"))
        for name in ("vars.fd", "state"):
            shutil.copy(os.path.join(work, name), os.path.join(new, name))
        for name in KEPT_FILES:
            os.chmod(os.path.join(new, name), 0o600)
        try:
            os.rename(new, path)
            release_work(new)
            new = None
        except OSError:
            pass  # another efirun kept it first
        # Only older kept boots go: the directory may be one that the user
        # named and that holds other files.
        for name in os.listdir(root):
            if name != os.path.basename(path) and KEPT_NAME.fullmatch(name):
                shutil.rmtree(os.path.join(root, name), True)
        return path
    finally:
        if new is not None:
            drop_work(new)
        drop_work(work)


def save_state(control, state_path):
    """Migrates the running guest into the file state_path through the QMP
    socket control; True once the whole state is written."""
    with socket.socket(socket.AF_UNIX) as connection:
        connection.settimeout(BOOT_TIMEOUT)
        connection.connect(control)
        replies = connection.makefile("rb")

        def command(name, fds=(), **arguments):
            data = json.dumps({"execute": name, "arguments": arguments}).encode()
            socket.send_fds(connection, [data], list(fds))
            while True:
                line = replies.readline()
                if not line:
                    return None
                reply = json.loads(line)
                if "return" in reply or "error" in reply:
                    return reply.get("return")

        replies.readline()
        command("qmp_capabilities")
        fd = os.open(state_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            command("getfd", [fd], fdname="state")
        finally:
            os.close(fd)
        command("migrate", uri="fd:state")
        deadline = time.monotonic() + BOOT_TIMEOUT
        while time.monotonic() < deadline:
            status = (command("query-migrate") or {}).get("status")
            if status == "completed":
                command("quit")
                return True
            if status not in ("setup", "active", "device"):
                return False
            time.sleep(0.02)
        return False


def resume_kept(kept, image, items, exchange):
    """A serving boot resumed from the kept boot, on copies of its disk (at
    image, in the boot's directory) and variables and a new exchange disk,
    or None."""
    if kept is None:
        return None
    work = os.path.dirname(image)
    try:
        sparse_copy(os.path.join(kept, "fat.img"), image)
        state = os.open(os.path.join(kept, "state"), os.O_RDONLY)
    except OSError:
        return None
    try:
        return Boot(work, image, items, [exchange], os.path.join(kept, "vars.fd"),
                    incoming=state)
    except OSError:
        return None
    finally:
        os.close(state)


def drop_kept(kept):
    kept_failed.append(kept)
    shutil.rmtree(kept, True)


def sparse_copy(source, target):
    """Copies a disk image without filling its holes (a serving image holds
    some megabytes of its 1.8 GB)."""
    with open(source, "rb") as src, open(target, "wb") as dst:
        size = os.fstat(src.fileno()).st_size
        position = 0
        while position < size:
            try:
                start = os.lseek(src.fileno(), position, os.SEEK_DATA)
            except OSError as error:
                if error.errno != errno.ENXIO:
                    raise
                break
            end = os.lseek(src.fileno(), start, os.SEEK_HOLE)
            src.seek(start)
            dst.seek(start)
            while start < end:
                chunk = src.read(min(end - start, 1 << 20))
                dst.write(chunk)
                start += len(chunk)
            position = end
        dst.truncate(size)
