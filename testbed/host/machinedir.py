"""Machine directories for the runners written in Python (efirun, the
Windows runner): the lock and the save protocol of machinedir.h, whose
header states what they guarantee. Both sides must agree on the names:

  .ktqi-save.N     the N-th staged file of a save (N = 0, 1, ...)
  .ktqi-save.list  the list being written
  .ktqi-commit     the committed list: one name a line, the N-th line for
                   .ktqi-save.N

  fd = lock(directory, wait)     # os.close(fd) unlocks
  recover(directory)             # before reading anything
  save(directory, [(name, data), ...])
  rom_kb(directory)              # the ROM size machine.conf gives

Every failure raises MachineDirError with a message that names the file.
"""

import fcntl
import os

COMMIT = ".ktqi-commit"
STAGED_PREFIX = ".ktqi-save."
LIST = STAGED_PREFIX + "list"

LEFT_AS_IT_WAS = "the directory is left as it was"
NEXT_RUN_COMPLETES = "the next run on the directory completes the save"


class MachineDirError(Exception):
    pass


def _fail(path, error, outcome):
    raise MachineDirError("%s: %s; %s" % (path, error.strerror or error, outcome))


def staged_name(index):
    return STAGED_PREFIX + str(index)


def savable(name):
    """A relative path of real components, clear of the protocol's files."""
    parts = name.split("/")
    return (bool(name) and not name.startswith(".ktqi-") and
            all(part not in ("", ".", "..") for part in parts))


def lock(directory, wait=False):
    """The directory's descriptor, holding flock(LOCK_EX) on it."""
    try:
        fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        raise MachineDirError("%s: not a machine directory" % directory) from None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX if wait else fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as error:
        os.close(fd)
        if isinstance(error, BlockingIOError):
            raise MachineDirError("%s: the machine directory is in use by another run"
                                  % directory) from None
        raise MachineDirError("%s: cannot lock the machine directory: %s"
                              % (directory, error.strerror)) from None
    return fd


def recover(directory):
    """Completes a committed save that a killed run left, then removes what
    an uncommitted one staged."""
    dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        commit_path = os.path.join(directory, COMMIT)
        try:
            with open(commit_path, "rb") as commit:
                names = commit.read().decode("utf-8", "surrogateescape").splitlines()
        except FileNotFoundError:
            names = None
        except OSError as error:
            _fail(commit_path, error, "cannot complete the last save")
        if names is not None:
            for index, name in enumerate(names):
                if not savable(name):
                    raise MachineDirError("%s: names '%s', which no save writes"
                                          % (commit_path, name))
                try:
                    os.rename(staged_name(index), name, src_dir_fd=dir_fd,
                              dst_dir_fd=dir_fd)
                except FileNotFoundError:
                    pass
                except OSError as error:
                    _fail(os.path.join(directory, name), error,
                          "cannot complete the last save")
            try:
                os.fsync(dir_fd)
                os.unlink(COMMIT, dir_fd=dir_fd)
                os.fsync(dir_fd)
            except OSError as error:
                _fail(commit_path, error, "cannot complete the last save")
        for name in os.listdir(dir_fd):
            if name.startswith(STAGED_PREFIX):
                try:
                    os.unlink(name, dir_fd=dir_fd)
                except OSError:
                    pass  # a read-only directory keeps them; nothing reads them
    finally:
        os.close(dir_fd)


def _holds(dir_fd, name, data):
    try:
        fd = os.open(name, os.O_RDONLY, dir_fd=dir_fd)
    except OSError:
        return False
    with os.fdopen(fd, "rb") as existing:
        return existing.read(len(data) + 1) == data


def _write_staged(dir_fd, staged, replaced, data):
    """A new file, flushed to disk, with the mode and owner of the file it
    replaces."""
    try:
        old = os.stat(replaced, dir_fd=dir_fd) if replaced else None
    except OSError:
        old = None
    fd = os.open(staged, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666, dir_fd=dir_fd)
    try:
        if old is not None:
            try:
                os.fchown(fd, old.st_uid, old.st_gid)
            except PermissionError:
                pass  # only root gives a file away
            os.fchmod(fd, old.st_mode & 0o7777)
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    finally:
        os.close(fd)


def _remove_staged(dir_fd, count):
    for name in [staged_name(i) for i in range(count)] + [LIST]:
        try:
            os.unlink(name, dir_fd=dir_fd)
        except OSError:
            pass


def save(directory, files):
    """Writes files ([(name, bytes)]) as one step; a file that already holds
    its bytes is left alone."""
    for name, _ in files:
        if not savable(name):
            raise MachineDirError("%s: not a file a save may write"
                                  % os.path.join(directory, name))
    dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        changed = []
        for name, data in files:
            if _holds(dir_fd, name, data):
                continue
            parent = os.path.dirname(name)
            try:
                if parent:
                    os.makedirs(os.path.join(directory, parent), exist_ok=True)
                _write_staged(dir_fd, staged_name(len(changed)), name, data)
            except OSError as error:
                _remove_staged(dir_fd, len(changed) + 1)
                _fail(os.path.join(directory, name), error, LEFT_AS_IT_WAS)
            changed.append(name)
        if not changed:
            return
        # The rename of the list is the commit: up to it nothing a load
        # reads has changed.
        listing = "".join(name + "\n" for name in changed).encode("utf-8", "surrogateescape")
        committed = False
        try:
            os.fsync(dir_fd)
            _write_staged(dir_fd, LIST, None, listing)
            os.rename(LIST, COMMIT, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
            committed = True
            os.fsync(dir_fd)
        except OSError as error:
            if committed:
                os.unlink(COMMIT, dir_fd=dir_fd)
            _remove_staged(dir_fd, len(changed))
            _fail(os.path.join(directory, COMMIT), error, LEFT_AS_IT_WAS)
        for index, name in enumerate(changed):
            try:
                os.rename(staged_name(index), name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
            except OSError as error:
                _fail(os.path.join(directory, name), error, NEXT_RUN_COMPLETES)
        # Once the files are in place, the commit may go; a commit that came
        # back after a crash would take a later run's staged files for its own.
        try:
            os.fsync(dir_fd)
            os.unlink(COMMIT, dir_fd=dir_fd)
            os.fsync(dir_fd)
        except OSError as error:
            _fail(os.path.join(directory, COMMIT), error, NEXT_RUN_COMPLETES)
    finally:
        os.close(dir_fd)


def rom_kb(directory):
    """The ROM size in KB that machine.conf gives (512 without one), only to
    size what a runner prepares: a bad file is left for the firmware model
    to refuse, which reports the real geometry."""
    kb = 512
    try:
        with open(os.path.join(directory, "machine.conf"), errors="replace") as conf:
            for line in conf:
                key, _, value = line.partition("=")
                if key.strip() == "rom_kb":
                    kb = int(value.split("#")[0].strip(), 0)
    except (OSError, ValueError):
        pass
    # The layout stores the size as a 16-bit KB count.
    return max(1, min(kb, 65535))
