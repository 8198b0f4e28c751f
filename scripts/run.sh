#!/bin/sh
# Builds the probe and runs it on this host. It sends to the group on the
# host's own network: run it on each host that is to take part.
set -eu
cd "$(dirname "$0")/.."
. scripts/packages.sh

need_packages cmake g++ make

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build build/release -j "$(nproc)"
exec build/release/mcprobe
