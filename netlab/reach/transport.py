"""How the lab reaches real hosts. A transport checks every host before
any pane opens, says what each host's pane runs (or why it runs nothing),
and at the end removes whatever it put on the hosts. The simulated hosts
need none: their panes enter their namespaces."""


class Target:
    """What runs in a host's pane, or why nothing does."""

    def __init__(self, name, address=None, argv=None, log=None, failure=None, startup=None):
        self.name, self.address, self.argv, self.log, self.failure = name, address, argv, log, failure
        # How long its probe may take to show its first line, where longer
        # than a console allows.
        self.startup = startup


class Transport:
    """The base every transport follows; use it as a context manager, so
    that close() runs on every way out."""

    # The word the lab's banner uses for it: "8 hosts over ssh".
    name = None

    def __init__(self, args, hosts):
        self.args = args
        self.hosts = hosts

    # The local programs it needs.
    tools = ()

    def connect(self, folder):
        """Checks every host; gives, by host, why it cannot be reached.
        folder is the run's own, for what the transport keeps on this side."""
        raise NotImplementedError

    def targets(self, failed, folder):
        """A Target for each host, in the order given."""
        raise NotImplementedError

    def again(self, index, target):
        """The argv that starts the host's probe again, once its last one
        ended: by default the same."""
        return target.argv

    def close(self):
        """Removes what the transport put on the hosts."""

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()
