"""Which labs run. A lab holds a lock named after it for its whole life,
and keeps its temporary folder beside the lock: a lab that was killed holds
no lock any more, so what it left is found dead by the same lock, and no
second lab can take a name in use.

The locks live in a folder of the user's own: /run/mcprobe-lab for root,
who alone makes namespaces, else under $XDG_RUNTIME_DIR or /tmp. A lock is
flock(2) on NAME.lock, which holds the lab's process ID; its folder is
NAME.run. Neither is ever followed through a link. A lock file goes only
while it is held, and a lock counts only while its file is still the one
of that name: a lab that took the lock of a file since removed would share
its name with the next.

NAME.made records, a line each as they are made, the namespaces, the tmux
server and the folders of the run that holds the name: what a dead lab
left is what its record lists, and nothing else, for a namespace whose
name merely starts as the lab's may be anyone's.
"""

import errno
import fcntl
import os
import shutil
import stat
import time

from netlab.base.errors import Refused
from netlab.base.files import plain


def folder():
    """The user's folder of locks, made if need be; refuses one that is not
    a plain folder of the user's own that only the user may change."""
    if os.geteuid() == 0:
        path = "/run/mcprobe-lab"
    elif os.path.isdir(os.environ.get("XDG_RUNTIME_DIR", "") or "/nonexistent"):
        path = os.path.join(os.environ["XDG_RUNTIME_DIR"], "mcprobe-lab")
    else:
        path = "/tmp/mcprobe-lab-%d" % os.geteuid()
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    except OSError as e:
        raise Refused("cannot make %s: %s" % (path, e.strerror))
    info = os.lstat(path)
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.geteuid() or info.st_mode & 0o022:
        raise Refused("%s is not a folder of this user's own that only this user may change" % path)
    return path


def open_lock(path):
    return os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)


def holder(fd):
    """The process ID a lock file names, or None."""
    text = os.pread(fd, 32, 0).decode("ascii", "replace").strip()
    return int(text) if text.isdigit() else None


def try_lock(fd, kind=fcntl.LOCK_EX):
    try:
        fcntl.flock(fd, kind | fcntl.LOCK_NB)
        return True
    except OSError as e:
        if e.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
            raise
        return False


class Lock:
    """A lab's name, held: its lock and its folder."""

    def __init__(self, name, fd, base):
        self.name, self.fd = name, fd
        self.run = os.path.join(base, name + ".run")
        self.record_path = os.path.join(base, name + ".made")
        self.record_fd = None

    def mark(self):
        """Writes this process's ID into the lock: after the lab leaves its
        terminal, its process is another."""
        os.ftruncate(self.fd, 0)
        os.pwrite(self.fd, b"%d\n" % os.getpid(), 0)

    def make_folder(self):
        """The lab's temporary folder, new; one a dead run of this name left
        goes first."""
        remove(self.run)
        self.record("folder", self.run)
        os.mkdir(self.run, 0o700)
        # Hosts may run a probe as a user who is not root.
        os.chmod(self.run, 0o755)
        return self.run

    def record(self, kind, value):
        """Notes a thing this run makes: kind netns, tmux or folder, and its
        name. Each line is written at once, so that a lab killed the moment
        after still leaves it."""
        if self.record_fd is None:
            self.record_fd = open_record(self.record_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        os.write(self.record_fd, ("%s %s\n" % (kind, value)).encode())

    def made(self):
        """What the record of this name lists, by kind: what a run of the
        name made and did not live to remove."""
        try:
            fd = open_record(self.record_path, os.O_RDONLY)
        except FileNotFoundError:
            return {}
        with os.fdopen(fd, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        found = {}
        for line in text.split("\n"):
            kind, _, value = line.partition(" ")
            if value:
                found.setdefault(kind, []).append(value)
        return found

    def forget(self):
        """Empties the record, once what it listed is gone."""
        if self.record_fd is not None:
            os.close(self.record_fd)
            self.record_fd = None
        try:
            os.unlink(self.record_path)
        except FileNotFoundError:
            pass

    def release(self):
        """Removes the folder, the record and the lock, then lets go."""
        remove(self.run)
        self.forget()
        try:
            os.unlink(os.path.join(os.path.dirname(self.run), self.name + ".lock"))
        except FileNotFoundError:
            pass
        os.close(self.fd)


def open_record(path, flags):
    """The record, never through a link, and only a plain file of the
    user's own with one name: the folder is the user's alone, so anything
    else there was not put by a lab."""
    fd = os.open(path, flags | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, 0o600)
    info = os.fstat(fd)
    if not plain(info) or info.st_nlink != 1:
        os.close(fd)
        raise Refused("%s is not a plain file of this user's own: left alone" % path)
    return fd


def remove(path):
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return
    if stat.S_ISDIR(info.st_mode):
        shutil.rmtree(path, ignore_errors=True)
    else:
        os.unlink(path)


def take(name, seconds=1.0):
    """Holds the name's lock, or raises Refused where a live lab holds it.
    Another run that only looks at the lock holds it for a moment: the lock
    is tried again for a while before the name counts as taken."""
    base = folder()
    path = os.path.join(base, name + ".lock")
    deadline = time.monotonic() + seconds
    while True:
        try:
            fd = open_lock(path)
        except OSError as e:
            raise Refused("cannot open %s: %s" % (path, e.strerror))
        if try_lock(fd):
            try:
                current = os.lstat(path).st_ino == os.fstat(fd).st_ino
            except FileNotFoundError:
                current = False
            if current:
                break
        elif time.monotonic() > deadline:
            pid = holder(fd)
            os.close(fd)
            raise Refused("a lab named %s runs%s" % (name, " (pid %d)" % pid if pid else ""))
        else:
            time.sleep(0.05)
        os.close(fd)
    lock = Lock(name, fd, base)
    lock.mark()
    return lock


def take_default(prefix="mcplab"):
    """A name of this run's own: the process ID, with a number after it in
    the rare case that a lab in another PID namespace has it."""
    for n in range(100):
        name = "%s%d" % (prefix, os.getpid()) + ("_%d" % n if n else "")
        try:
            return take(name, seconds=0)
        except Refused:
            continue
    raise Refused("no free name for the lab: give --name")


def labs():
    """The labs that run and the names that dead ones left: ([(name, pid)],
    [name]), by name."""
    base = folder()
    live, dead = [], []
    for entry in sorted(os.listdir(base)):
        if not entry.endswith(".lock"):
            continue
        name = entry[:-len(".lock")]
        try:
            fd = os.open(os.path.join(base, entry), os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            if try_lock(fd, fcntl.LOCK_SH):
                dead.append(name)
            else:
                live.append((name, holder(fd)))
        finally:
            os.close(fd)
    return live, dead


def remove_dead(clean):
    """What every dead lab left: clean(lock) for what its record lists,
    then its folder. Each name is held while its leftovers go, so no lab of
    that name starts meanwhile."""
    _, dead = labs()
    for name in dead:
        try:
            lock = take(name, seconds=0)
        except Refused:
            continue
        try:
            clean(lock)
        finally:
            lock.release()
