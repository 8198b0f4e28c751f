# Installs, when run as root, the Debian packages from the list that are
# missing; otherwise only says which are missing.
need_packages() {
    missing=""
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
            missing="$missing $package"
    done
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" != 0 ]; then
        echo "Missing packages (install them as root):$missing" >&2
        return 0
    fi
    echo "Installing:$missing"
    apt-get update -q
    # Servers among them (sshd for the tests) are for test hosts only: none
    # may start on this machine's own network as it is installed.
    guard=""
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
        chmod 755 /usr/sbin/policy-rc.d
        guard=/usr/sbin/policy-rc.d
    fi
    status=0
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing || status=$?
    [ -n "$guard" ] && rm -f "$guard"
    return $status
}
