"""How the lab reaches real hosts. A transport checks every host, and says
what each host's pane runs (or why it runs nothing) as soon as that host's
check is done, while the run goes on; it runs the lab's own commands on many
hosts at once, puts files on them, and at the end removes whatever it put
there. The simulated hosts need none: their panes enter their namespaces."""

import os
import threading


class Target:
    """What runs in a host's pane, or why nothing does."""

    def __init__(self, name, address=None, argv=None, log=None, failure=None, startup=None, windows=False,
                 pending=False):
        self.name, self.address, self.argv, self.log, self.failure = name, address, argv, log, failure
        # Its host is still being checked: the transport gives its Target
        # once the check is done.
        self.pending = pending
        # How long its probe may take to show its first line, where longer
        # than a console allows.
        self.startup = startup
        # Whether its probe is the Windows build (under Wine, or on Windows).
        self.windows = windows


class Transport:
    """The base every transport follows; use it as a context manager, so
    that close() runs on every way out."""

    # The word the lab's banner uses for it: "8 hosts over ssh".
    name = None
    # The command line's options that choose it, by their names in the
    # parsed arguments: any one given does.
    chosen_by = ()
    # The record of the settings it takes, a dataclass whose fields are
    # named as the command line's options.
    Settings = None
    # The local programs it needs.
    tools = ()

    def __init__(self, settings, hosts):
        self.settings = settings
        self.hosts = hosts
        # By host, its login shell's dialect, once its check has learned it.
        self.dialects = {}
        # What the check gave and said that the run has not taken yet, and
        # the pipe that wakes the run for it.
        self.lock = threading.Lock()
        self.given, self.lines, self.done = [], [], False
        self.delivered = set()
        self.wake, self.woken = None, None
        self.stopping = threading.Event()
        self.thread = None

    def begin(self, folder):
        """Starts the check of every host, on a thread of its own; folder is
        the run's own, for what the transport keeps on this side. Each host's
        Target comes from take() as soon as its check is done."""
        self.woken, self.wake = os.pipe()
        os.set_blocking(self.woken, False)
        os.set_blocking(self.wake, False)
        self.thread = threading.Thread(target=self.checking, args=(folder,), daemon=True)
        self.thread.start()

    def check(self, folder):
        """Checks every host, and delivers each host's Target."""
        raise NotImplementedError

    def checking(self, folder):
        try:
            self.check(folder)
        except Exception as e:
            # A host whose check did not end is not left waiting for ever.
            for index, host in enumerate(self.hosts):
                if index not in self.delivered:
                    self.deliver(index, Target(host, failure="the lab's check failed: %s" % e))
        finally:
            with self.lock:
                self.done = True
            self.rouse()

    def stop_of_check(self):
        """The event that ends the logins of the check's own (its copies',
        too) once the run ends; the run's own, and close's, have none."""
        return self.stopping if threading.current_thread() is self.thread else None

    def deliver(self, index, target):
        """Hands host index's Target to the run."""
        with self.lock:
            self.given.append((index, target))
            self.delivered.add(index)
        self.rouse()

    def rouse(self):
        try:
            os.write(self.wake, b".")
        except BlockingIOError:
            # The run has a wake-up to read already.
            pass

    def say(self, line):
        """A line for the user, which the run shows."""
        with self.lock:
            self.lines.append(line)

    def take(self):
        """What the check gave since the last take: the (index, Target)
        of hosts whose check is done, the lines it said, and whether it is
        over."""
        try:
            while os.read(self.woken, 4096):
                pass
        except BlockingIOError:
            pass
        with self.lock:
            given, lines, self.given, self.lines = self.given, self.lines, [], []
            return given, lines, self.done

    def again(self, index, target, lingering=None):
        """The argv that starts the host's probe again, once its last one
        ended or may still run in the session lingering names: by default
        the same."""
        return target.argv

    def run(self, commands, seconds, data=None, on_line=None):
        """Runs each host's command (commands: host → command, in its
        dialect) on every host at once, for at most seconds; data gives,
        by host, the file its command reads on its standard input, and
        on_line sees (host, line) as each line comes. Gives, by host, the
        end of what it printed, and why it failed where it did."""
        raise NotImplementedError

    def refuses(self, path):
        """Why put cannot take the file at path on this side, or None."""
        return None

    def put(self, files, seconds):
        """Puts each host's file (files: host → (path here, path there)) on
        every host at once; gives, by host, why one failed."""
        raise NotImplementedError

    def remove(self, folders, seconds):
        """Removes each host's folder (folders: host → path), with all it
        holds, in the host's dialect; gives, by host, why one could not be."""
        return self.run({host: self.dialects[host].remove(path) for host, path in folders.items()}, seconds)[1]

    def close(self):
        """Removes what the transport put on the hosts; a check still under
        way is ended first."""
        self.stopping.set()
        if self.thread is not None:
            self.thread.join()
            self.thread = None
        for fd in (self.woken, self.wake):
            if fd is not None:
                os.close(fd)
        self.woken = self.wake = None

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()
