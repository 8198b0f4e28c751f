"""The files the lab writes where its user says (--output, --report):
only plain files of the user's own, each replaced whole. The lab runs as
root, often in a folder that others can write to, and what it writes is
read by scripts and people: a link planted under the name must not carry
the write onto another file, a FIFO must not hold the lab forever, and
another user's file is not the lab's to replace."""

import errno
import os
import secrets
import stat

from netlab.base.errors import LabError


def plain(info):
    """Whether a file, by its stat, is one the lab may write: a regular
    file of the user it runs as. Root is no exception: a file of another
    user's is that user's."""
    return stat.S_ISREG(info.st_mode) and info.st_uid == os.geteuid()


def refusal(path):
    """Why the lab leaves the file at path alone, or None where it may
    replace it. A link of the user's own is replaced itself, never followed;
    one of another user's is that user's."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return None
    except OSError as e:
        return "cannot look at it: %s" % e.strerror
    if stat.S_ISLNK(info.st_mode):
        return None if info.st_uid == os.geteuid() else "a link of another user's: left alone"
    if not stat.S_ISREG(info.st_mode):
        return "%s, not a plain file: left alone" % kind(info.st_mode)
    if not plain(info):
        return "a file of another user's: left alone"
    return None


def kind(mode):
    for test, name in ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
                       (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device")):
        if test(mode):
            return name
    return "not a file"


def check(option, path):
    """Raises LabError where the lab would not write path."""
    why = refusal(path)
    if why:
        raise LabError("%s %s: %s" % (option, path, why))


def replace(option, path, data):
    """Writes data (text or bytes) as the whole of the file at path: into a
    new file beside it, then renamed over it, so that a reader never finds
    half of it and a link there is replaced rather than followed."""
    check(option, path)
    folder = os.path.dirname(os.path.abspath(path))
    fd, made = new_file(option, folder, os.path.basename(path))
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
            f.flush()
            os.fsync(f.fileno())
        # Looked at again: the name may have changed hands while the lab wrote.
        check(option, path)
        os.rename(made, path)
    except BaseException:
        try:
            os.unlink(made)
        except OSError:
            pass
        raise


def new_file(option, folder, name):
    """A file of the lab's own, new, beside the one it is to replace."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    while True:
        made = os.path.join(folder, ".%s.%s.new" % (name, secrets.token_hex(4)))
        try:
            return os.open(made, flags, 0o644), made
        except FileExistsError:
            continue
        except OSError as e:
            raise LabError("%s %s: cannot write in %s: %s" % (option, os.path.join(folder, name), folder,
                                                              e.strerror or errno.errorcode.get(e.errno, e)))
