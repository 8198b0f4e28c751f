#!/bin/sh
# Runs the whole suite: the unit tests on the fake platform, the real probe
# in network namespaces, built with AddressSanitizer and
# UndefinedBehaviorSanitizer, the Windows build under Wine, and a bounded
# run of the payload fuzzer. As root it first installs what it needs.
set -eu
cd "$(dirname "$0")/.."
. scripts/packages.sh

need_packages cmake g++ make libgtest-dev python3 iproute2 tcpdump util-linux mount \
    g++-mingw-w64-x86-64 wine wine64 tmux clang libclang-rt-14-dev \
    dpkg-dev libcap2-bin nftables openssh-server openssh-client zsh sudo

cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON
cmake --build build/windows -j "$(nproc)"

CXX=clang++ cmake -S . -B build/fuzz -DMCPROBE_FUZZ=ON -DBUILD_TESTING=OFF
cmake --build build/fuzz -j "$(nproc)" --target payload_fuzz

cmake -S . -B build/test -DMCPROBE_SANITIZE=ON -DBUILD_TESTING=ON \
    -DMCPROBE_WINDOWS_BUILD="$(pwd)/build/windows" \
    -DMCPROBE_FUZZER="$(pwd)/build/fuzz/payload_fuzz"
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
