"""What ssh says when a login fails, told with what to do about it. The
consoles read it before a probe starts, and the transports when they check
a host: both say it the same way."""

import re

from netlab.base.text import names

HINTS = (("Host key verification failed", "a host not met before? --accept-new-host-keys takes its key"),
         ("Could not resolve hostname", "check the name, or give its address"),
         ("during banner exchange", "something takes the connection but never answers as sshd: a hung or "
          "overloaded sshd, or another program on the port"),
         ("timed out", "the host is down, or a firewall drops ssh"),
         ("not responding", "the host, or the path to it, went away"),
         ("Connection refused", "no sshd listens there"),
         ("No route to host", "the host is down, or not on this network"))


def hint(message, keys=None):
    """ssh's message, with what to do about it where that is known. keys
    are the keys ssh offered the host, where the lab knows them: a key that
    was refused wants authorising on the host, not an agent."""
    if "Permission denied" in message:
        if keys is None:
            advice = ("the lab logs in without asking: a key refused wants adding to the host's "
                      "~/.ssh/authorized_keys; with none, load one into ssh-agent, or set IdentityFile")
        elif keys:
            advice = ("the host refused the key offered (%s): add it to the host's ~/.ssh/authorized_keys, or set "
                      "IdentityFile to the key it takes" % names(keys))
        else:
            advice = "no key was offered, and the lab logs in without asking: load the key into ssh-agent, or set " \
                "IdentityFile"
        return message + " (" + advice + ")"
    for words, advice in HINTS:
        if words in message:
            return message + " (" + advice + ")"
    return message


def without_host(host, message):
    """ssh's message without the user@host it starts with: the lab's own
    line names the host already."""
    found = re.match(r"([^\s@:]+@)?([^\s:]+): ", message)
    if found and found.group(2) == host.rsplit("@", 1)[-1]:
        return message[found.end():]
    return message
