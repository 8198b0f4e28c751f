"""The ground floor: text made safe to show, the lab's errors and exit
statuses, what the probe prints, a terminal row as a person sees it, ssh's
messages, and the lab's own files (outputs, --log, locks)."""
