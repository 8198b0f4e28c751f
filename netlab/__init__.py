"""The lab: mcprobe on many hosts at once, and the network's answer.

One module for each part:

    network       simulated hosts: namespaces on a bridge in a namespace
    scenes        the field's networks beyond one bridge, by name
    faults        the faults the control line sets, one row each
    probe         what the probe prints and sends: group, port, texts
    console       one host's console, parsed as it arrives
    screen        a console's line as a terminal shows it
    count         the count rule: which pairs are heard
    matrix        the matrix at one moment, and its verdict
    shapes        what a host's row and column say is wrong
    timeline      the changes, each once, with its time
    soak          every pair's counts and loss episodes over a long run
    outputs       the verdict's formats, by name
    page          the report: one HTML page, and the matrix as an image
    colour        the matrix's cells in colour on a terminal
    logs          the --log folder, written through no link
    lock          a lab's name, held for its life; what dead labs left
    commands      the control line's words
    run           the run loop: consoles, control line, matrix, verdict
    window        the tmux window, and the programs of its panes
    headless      a headless run's panes: terminals the lab reads itself
    transport     how real hosts are reached: the base
    ssh           ssh's options, messages and checks
    ssh_transport real hosts over ssh, with copy (the static probe)
    cli           the command line: scripts/lab and python3 -m netlab
    terminal      a program on a simulated host under a terminal of its own
    sshd          real OpenSSH servers on simulated hosts
    wine          simulated Windows hosts: the Windows build under Wine
    remote        the one command an engine runs on every host, stamped
    collected     consoles gathered by others, read back into Consoles
    judge         the verdict on gathered consoles: mcprobe-lab judge
    inventory     a fleet's hosts from Ansible, ClusterShell or pssh
    engines       the lab through Ansible, clush or pssh: --engine
"""
