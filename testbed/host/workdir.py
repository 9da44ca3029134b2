"""The runners' work directories: each run's disks, logs and boot files lie
in a directory of this user's alone, locked by the runner that made it for
as long as that runner lives. A runner killed outright cannot remove its
own, so every runner removes, as it makes one, those whose owner is gone."""

import fcntl
import os
import shutil
import stat
import tempfile

# Path -> the locked descriptor of each work directory this process holds.
held_work = {}
# Left for a look; no later runner removes it.
KEPT_WORK_PREFIX = "kept-"
MAKING_PREFIX = ".making-"


def owned_alone(path, kind, follow=False):
    """Whether path is of kind (stat.S_ISDIR, stat.S_ISREG), owned by this
    user and writable by no one else; a link is of no kind unless
    followed."""
    try:
        info = os.stat(path) if follow else os.lstat(path)
    except OSError:
        return False
    return kind(info.st_mode) and info.st_uid == os.geteuid() and \
        not info.st_mode & (stat.S_IWGRP | stat.S_IWOTH)


def remove_abandoned(parent, prefix):
    """Removes the directories prefix* in parent that are this user's and
    that no living runner holds."""
    try:
        names = os.listdir(parent)
    except OSError:
        return
    for name in names:
        if not name.startswith(prefix):
            continue
        path = os.path.join(parent, name)
        if not owned_alone(path, stat.S_ISDIR):
            continue
        try:
            fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            shutil.rmtree(path, True)
        except OSError:
            pass  # its runner still runs
        finally:
            os.close(fd)


def new_work(prefix, parent=None):
    """A new directory prefix* in parent (the temporary directory if None),
    held until drop_work or release_work. It gets its name only once it is
    locked, so that no other runner takes it for an abandoned one. The
    lock's descriptor is not inherited: a child that outlives its runner
    does not keep the directory."""
    parent = parent or tempfile.gettempdir()
    remove_abandoned(parent, prefix)
    making = tempfile.mkdtemp(prefix=MAKING_PREFIX, dir=parent)
    fd = os.open(making, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    work = os.path.join(parent, prefix + os.path.basename(making)[len(MAKING_PREFIX):])
    os.rename(making, work)
    held_work[work] = fd
    return work


def release_work(work):
    """Lets go of a work directory that was renamed into a place of its
    own, where no runner looks for abandoned ones."""
    os.close(held_work.pop(work))


def drop_work(work, keep=False):
    """Removes a work directory, or with keep leaves it for a look under
    the name kept-* beside it; returns the kept directory's path or None."""
    kept = None
    if keep:
        kept = os.path.join(os.path.dirname(work), KEPT_WORK_PREFIX + os.path.basename(work))
        os.rename(work, kept)
    else:
        shutil.rmtree(work, True)
    release_work(work)
    return kept
