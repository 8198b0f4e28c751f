#!/bin/sh
# Runs the whole suite: the unit tests on the fake platform and the real
# probe in network namespaces, all of it built with AddressSanitizer and
# UndefinedBehaviorSanitizer. As root it first installs what it needs.
set -eu
cd "$(dirname "$0")/.."
. scripts/packages.sh

need_packages cmake g++ make libgtest-dev python3 iproute2 tcpdump util-linux mount

cmake -S . -B build/test -DMCPROBE_SANITIZE=ON -DBUILD_TESTING=ON
cmake --build build/test -j "$(nproc)"

# The suite runs in a network namespace of its own, so that no test can send
# to a real network, and a mount namespace of its own, so that the test
# hosts' namespaces vanish with it whatever happens to the tests.
if [ "$(id -u)" = 0 ] && unshare --net --mount true 2>/dev/null; then
    exec unshare --net --mount -- sh -c \
        'ip link set lo up && exec ctest --test-dir build/test --output-on-failure -j 4'
fi
echo "Cannot make network namespaces here (root is needed): the real-probe tests will be skipped."
exec ctest --test-dir build/test --output-on-failure -j 4
