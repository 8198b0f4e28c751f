"""The --log folder: made new and private where it is not there, taken
only as a real folder where it is, and every file in it made without
following a link. The lab runs as root and the folder may be one that
others can write to: a link or a hard link planted there must not turn the
lab's writes onto another file."""

import errno
import os

from netlab.base.errors import LabError
from netlab.base.files import plain


class Folder:
    """The open --log folder; its files are made through its descriptor, so
    that the folder cannot be swapped for a link while the lab runs."""

    def __init__(self, path):
        if not path:
            raise LabError("--log takes a folder")
        self.path = path
        try:
            # Private, as the consoles may show what a host prints at login.
            os.makedirs(path, 0o700)
            self.new = True
        except FileExistsError:
            self.new = False
        except OSError as e:
            raise LabError("--log cannot make %s: %s" % (path, e.strerror))
        try:
            self.fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError as e:
            if e.errno in (errno.ELOOP, errno.ENOTDIR):
                raise LabError("--log %s is not a folder (a file, or a link, which the lab does not follow)" % path)
            raise LabError("--log cannot open %s: %s" % (path, e.strerror))

    def create(self, name):
        """A new, empty text file in the folder, for writing. In a folder
        the lab made, the file must be new; in one it found, a file there
        is taken only where it is a plain file of the lab's user, with no
        other name."""
        where = os.path.join(self.path, name)
        # Non-blocking, so that a FIFO planted there is refused, not waited on.
        flags = os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
        if self.new:
            flags |= os.O_EXCL
        try:
            fd = os.open(name, flags, 0o666, dir_fd=self.fd)
        except OSError as e:
            if e.errno == errno.ELOOP:
                raise LabError("--log: %s is a link: the lab writes through no link" % where)
            raise LabError("--log cannot write %s: %s" % (where, e.strerror))
        found = os.fstat(fd)
        if not plain(found) or found.st_nlink != 1:
            os.close(fd)
            raise LabError("--log: %s is not a plain file of this user's with one name: left alone" % where)
        os.ftruncate(fd, 0)
        os.set_blocking(fd, True)
        return os.fdopen(fd, "w")
