"""Consoles as engines gather them, made up for the judge's tests and its
bench: the probe's lines on every host of a fleet, with the times a full
mesh (or a chosen fault) gives, written in each engine's form."""

import bisect
import json
import os

from netlab.base.text import escaped

PORT = "Using UDP port 15, press any key to exit"
JOIN = "Attempting to join multicast group 234.5.6.7... done"
SENT = "Multicast sent to group 234.5.6.7"
EPOCH = 1798140000.0


def address(index):
    return "198.18.%d.%d" % (index // 250, index % 250 + 1)


def consoles(hosts, cycles=5, lost=(), spread=3.0, forged=None, heard=None):
    """By host index, the (time, text) lines of its console, each text
    with the two CRs a terminal gives the probe's line ends. lost: the
    (receiver, sender) pairs whose greetings never come, or heard(r, s),
    whether they come; forged: a receiver one of whose drains holds a line
    that a payload's LF began."""
    lost = set(lost)
    heard_pair = heard or (lambda r, s: (r, s) not in lost)
    starts = [EPOCH + (i * 0.7919) % spread for i in range(hosts)]
    sends = [[s + 0.05 + c * 3.1 for c in range(cycles)] for s in starts]
    out = []
    for r in range(hosts):
        lines = [(starts[r] - 0.5, "\x1b[0mmcprobe-lab: own address %s (its hosts file)" % address(r)),
                 (starts[r], PORT + "\r\r"), (starts[r] + 0.01, JOIN + "\r\r"), (starts[r] + 0.01, "\r\r")]
        # Nothing sent before its join reaches it.
        previous = starts[r] + 0.01
        for c, sent in enumerate(sends[r]):
            drain = sent + 0.1
            lines.append((sent, SENT + "\r\r"))
            heard = [s for s in range(hosts) if heard_pair(r, s)
                     and bisect.bisect_right(sends[s], drain) > bisect.bisect_right(sends[s], previous)]
            for s in heard:
                lines.append((drain, 'Received packet from %s: "Hello World!"\r\r' % address(s)))
            if not heard:
                lines.append((drain, "No packets received\r\r"))
            if forged == r and c == cycles - 2:
                lines.append((drain, 'Received packet from %s: "Hello World!"\r' % address((r + 1) % hosts)))
            previous = drain
        lines.append((sends[r][-1] + 3.0, "\x1b[0mmcprobe-lab: ended, status 0"))
        out.append(lines)
    return out


def name(index):
    return "n%04d" % (index + 1)


def stamped(lines):
    return "".join("%.6f %s\n" % (t, escaped(text)) for t, text in lines)


def write_files(folder, all_lines, names=name):
    """One file per host, named by the host: pssh's -o."""
    os.makedirs(folder, exist_ok=True)
    for i, lines in enumerate(all_lines):
        with open(os.path.join(folder, names(i)), "w") as f:
            f.write(stamped(lines))


def write_stream(path, all_lines, names=name):
    """clush's output: every host's lines interleaved, `host: line`."""
    merged = sorted((t, i, text) for i, lines in enumerate(all_lines) for t, text in lines)
    with open(path, "w") as f:
        f.write("".join("%s: %.6f %s\n" % (names(i), t, escaped(text)) for t, i, text in merged))


def write_ansible(folder, all_lines, names=name):
    """An Ansible -t tree: the raw module's result, whose output came
    through a terminal that ended its lines in CR LF."""
    os.makedirs(folder, exist_ok=True)
    for i, lines in enumerate(all_lines):
        output = stamped(lines).replace("\n", "\r\n")
        with open(os.path.join(folder, names(i)), "w") as f:
            json.dump({"changed": True, "rc": 0, "stdout": output, "stdout_lines": output.splitlines(),
                       "stderr": ""}, f)


def write_lab_log(folder, all_lines, names=name):
    """The lab's own --log folder: its stamp counts from the lab's start."""
    os.makedirs(folder, exist_ok=True)
    for i, lines in enumerate(all_lines):
        with open(os.path.join(folder, "%03d-%s.log" % (i + 1, names(i))), "w") as f:
            f.write("".join("12:00:00.000 +%.3f %s\n" % (t - EPOCH + 10, escaped(text)) for t, text in lines))
    open(os.path.join(folder, "timeline.log"), "w").close()


def write_pssh_print(path, all_lines, names=name, cut=173):
    """pssh -P's output: each read from a host's ssh (here, every `cut`
    bytes and at each pause), the host's name before its first line only,
    and a line end after its last."""
    reads = []
    for i, lines in enumerate(all_lines):
        for t, text in lines:
            line = "%.6f %s\n" % (t, escaped(text))
            if reads and reads[-1][1] == i and reads[-1][0] == t:
                reads[-1][2] += line
            else:
                reads.append([t, i, line])
    reads.sort(key=lambda r: (r[0], r[1]))
    with open(path, "w") as f:
        for _, i, data in reads:
            for at in range(0, len(data), cut):
                piece = data[at:at + cut]
                f.write("%s: %s%s" % (names(i), piece, "" if piece.endswith("\n") else "\n"))
