"""How the lab reaches real hosts. A transport checks every host before
any pane opens, says what each host's pane runs (or why it runs nothing),
runs the lab's own commands on many hosts at once, puts files on them, and
at the end removes whatever it put there. The simulated hosts need none:
their panes enter their namespaces."""


class Target:
    """What runs in a host's pane, or why nothing does."""

    def __init__(self, name, address=None, argv=None, log=None, failure=None, startup=None, windows=False):
        self.name, self.address, self.argv, self.log, self.failure = name, address, argv, log, failure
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
        # By host, its login shell's dialect, once connect has learned it.
        self.dialects = {}

    def connect(self, folder):
        """Checks every host; gives, by host, why it cannot be reached.
        folder is the run's own, for what the transport keeps on this side."""
        raise NotImplementedError

    def targets(self, failed, folder):
        """A Target for each host, in the order given."""
        raise NotImplementedError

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
        """Removes what the transport put on the hosts."""

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()
