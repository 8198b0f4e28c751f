"""Real hosts, and what comes back from them: the transports (ssh), the
login shells' dialects, --copy, the engines (Ansible, clush, pssh), a
fleet's inventory, the remote command, and consoles gathered by others."""
