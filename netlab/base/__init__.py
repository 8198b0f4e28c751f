"""The ground floor: text made safe to show, the lab's errors and exit
statuses, what the probe prints, a terminal row as a person sees it, ssh's
messages, and the lab's own files (outputs, --log, locks)."""

# The release's version, as CMakeLists.txt's project() gives it.
VERSION = "1.0.0"
