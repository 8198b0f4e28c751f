"""A command of the control line, as its grammar and its help know it: the
lab's own commands and the network's faults are rows of this one kind, so
one parser reads them all and one listing shows them. What a command does
is the method its verb names on whatever carries it out."""


class Command:
    """takes: "" (nothing), "N" (a host), "N M" (two hosts) or "on|off";
    scene: the switch a fault needs, if it needs one."""

    def __init__(self, verb, takes, help, scene=None):
        self.verb, self.takes, self.help, self.scene = verb, takes, help, scene

    def usage(self):
        return ("%s %s" % (self.verb, self.takes)).strip()

    def method(self, kind="do"):
        """The name of the method that carries the verb out (do_mute), or
        with kind "undo", the one that lifts it (undo_mute)."""
        return "%s_%s" % (kind, self.verb.replace("-", "_"))
