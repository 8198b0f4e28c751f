#!/bin/sh
# Runs the whole suite: the unit tests on the fake platform, the real probe
# in network namespaces, built with AddressSanitizer and
# UndefinedBehaviorSanitizer, the Windows build under Wine, and a bounded
# run of the payload fuzzer; then the real tests again against the static
# release builds, x86_64 natively and the ARM ones under qemu-user, and the
# release's artefacts. As root it first installs what it needs.
set -eu
cd "$(dirname "$0")/.."
. scripts/packages.sh

need_packages cmake g++ make libgtest-dev python3 iproute2 tcpdump util-linux mount \
    g++-mingw-w64-x86-64 wine wine64 tmux clang libclang-rt-14-dev \
    dpkg-dev libcap2-bin nftables openssh-server openssh-client zsh sudo iperf \
    ansible-core clustershell pssh python3-pyte python3-matplotlib chromium prometheus \
    qemu-user g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-arm-linux-gnueabi

# Every artefact, the Windows tree that the Wine tests run among them.
scripts/release.sh

CXX=clang++ cmake -S . -B build/fuzz -DMCPROBE_FUZZ=ON -DBUILD_TESTING=OFF
cmake --build build/fuzz -j "$(nproc)" --target payload_fuzz

cmake -S . -B build/test -DMCPROBE_SANITIZE=ON -DBUILD_TESTING=ON \
    -DMCPROBE_WINDOWS_BUILD="$(pwd)/build/windows" \
    -DMCPROBE_FUZZER="$(pwd)/build/fuzz/payload_fuzz" -DMCPROBE_DIST="$(pwd)/dist"
cmake --build build/test -j "$(nproc)"

# A tree of the real tests for a build of another preset: the helpers they
# run are built here, natively; the probe is the preset's, under its
# emulator. The x86_64 one also puts the arm64 build beside it.
real_tree() {
    preset=$1 emulator=$2
    shift 2
    cmake -S . -B "build/real-$preset" -DBUILD_TESTING=ON -DMCPROBE_UNDER_TEST="$(pwd)/build/$preset/mcprobe" \
        -DMCPROBE_EMULATOR="$emulator" "$@" >/dev/null
    cmake --build "build/real-$preset" -j "$(nproc)" --target flood nss_silent
}
real_tree static "" -DMCPROBE_PEER="$(pwd)/build/aarch64/mcprobe" -DMCPROBE_PEER_EMULATOR=qemu-aarch64
real_tree aarch64 qemu-aarch64
real_tree armhf "qemu-arm -cpu cortex-a7"
real_tree armel "qemu-arm -cpu arm1176"

# The suite runs in a network namespace of its own, so that no test can send
# to a real network, and a mount namespace of its own, so that the test
# hosts' namespaces vanish with it whatever happens to the tests.
if [ "$(id -u)" = 0 ] && unshare --net --mount true 2>/dev/null; then
    exec unshare --net --mount -- sh -c '
        ip link set lo up || exit 1
        status=0
        ctest --test-dir build/test --output-on-failure -j 4 || status=1
        for build in static aarch64 armhf armel; do
            echo "== the real tests against the $build build"
            ctest --test-dir "build/real-$build" -L real --output-on-failure -j 4 || status=1
        done
        exit $status'
fi
echo "Cannot make network namespaces here (root is needed): the real-probe tests will be skipped."
exec ctest --test-dir build/test --output-on-failure -j 4
