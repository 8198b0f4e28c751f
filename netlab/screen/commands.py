"""The control line's words: the lab's own commands and the faults of the
network, parsed against the hosts there are, each mistake named."""

from netlab.base.errors import Mistake
from netlab.sim import faults


class Command:
    """takes: as a fault's, "" (nothing), "N", "N M" or "on|off"."""

    def __init__(self, verb, takes, help):
        self.verb, self.takes, self.help = verb, takes, help

    def usage(self):
        return ("%s %s" % (self.verb, self.takes)).strip()


LAB = [
    Command("show", "N", "draws host N's console in the matrix's place, read only (matrix goes back)"),
    Command("matrix", "", "shows the matrix again"),
    Command("end", "N", "presses a key in host N's console, ending its probe"),
    Command("restart", "N", "starts host N's probe again, ending it first if it runs"),
    Command("help", "", "lists the commands"),
    Command("quit", "", "ends every probe and leaves the lab, removing all it made"),
]
BY_VERB = {command.verb: command for command in LAB}


class Parsed:
    def __init__(self, command, argument, indexes, fault=None):
        self.command, self.argument, self.indexes, self.fault = command, argument, indexes, fault

    @property
    def verb(self):
        return self.command.verb


def listing(scene):
    """Every command with one line each: the lab's, then the network's
    faults (none over ssh)."""
    rows = list(LAB) + (faults.available(scene) if scene else [])
    width = max(len(row.usage()) for row in rows)
    lines = ["%-*s  %s" % (width, row.usage(), row.help) for row in rows]
    if scene is None:
        lines.append("(the network's faults, cut N and the rest, are for simulated hosts)")
    return lines


def brief(scene):
    rows = list(LAB) + (faults.available(scene) if scene else [])
    return "commands: " + ", ".join(row.usage() for row in rows)


def parse(line, hosts, scene):
    """The command of a line, with the host numbers it names (from 0); None
    for an empty line. Raises Mistake with what is wrong."""
    words = line.split()
    if not words:
        return None
    verb, rest = words[0], words[1:]
    command = BY_VERB.get(verb) or faults.BY_VERB.get(verb)
    if command is None:
        raise Mistake("no command %r: help lists them" % verb[:40])
    fault = command if verb in faults.BY_VERB else None
    if fault and scene is None:
        raise Mistake("%s works on simulated hosts only" % verb)
    if fault and fault.scene and fault.scene != scene.switch:
        raise Mistake("%s needs --switch %s" % (verb, fault.scene))
    if command.takes == "on|off":
        if len(rest) != 1 or rest[0] not in ("on", "off"):
            raise Mistake("%s takes on or off: %s" % (verb, command.usage()))
        return Parsed(command, rest[0], [], fault)
    wanted = len(command.takes.split())
    if len(rest) != wanted:
        raise Mistake("%s takes %s: %s" % (verb, ("%d host numbers" % wanted if wanted > 1 else "a host number")
                                           if wanted else "nothing", command.usage()))
    indexes = []
    for word in rest:
        if not word.isdigit() or not 1 <= int(word) <= hosts:
            raise Mistake("no host %s: the hosts are 1\u2013%d" % (word[:12], hosts) if hosts > 1 else
                          "no host %s: the only host is 1" % word[:12])
        indexes.append(int(word) - 1)
    return Parsed(command, None, indexes, fault)
