#!/bin/sh
# Builds every artefact into dist/, the version in every name:
#   mcprobe_V_amd64.deb, _arm64, _armhf, _armel   Debian packages, stripped
#   mcprobe-V-x86_64, -aarch64, -armv7l, -armv6l  static probes, named by
#                                                 what `uname -m` prints on
#                                                 the hosts each is for
#   mcprobe-V.exe                                 the Windows probe
#   SHA256SUMS
# As root it first installs the cross compilers and the tools it needs.
set -eu
cd "$(dirname "$0")/.."
. scripts/packages.sh

need_packages cmake g++ make dpkg-dev g++-mingw-w64-x86-64 \
    g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-arm-linux-gnueabi

version=$(sed -n 's/^project(mcprobe VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
dist=$(pwd)/dist
rm -rf "$dist"
mkdir -p "$dist"

build() {
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j "$(nproc)"
}

# A preset's probe, stripped by its own toolchain's strip, under its name.
static_probe() {
    stage=build/$1/stage
    rm -rf "$stage"
    cmake --install "build/$1" --prefix "$(pwd)/$stage" --strip >/dev/null
    cp "$stage/bin/mcprobe" "$dist/mcprobe-$version-$2"
}

package() {
    (cd "build/$1" && cpack -G DEB -B "$(pwd)/packages" >/dev/null)
    mv "build/$1"/packages/mcprobe_"$version"_*.deb "$dist/"
}

# The amd64 package is the release build, as on Debian's own hosts; the
# others hold the static builds, which need no C library of the host's.
build release
package release
build static
static_probe static x86_64
for preset in aarch64:aarch64 armhf:armv7l armel:armv6l; do
    build "${preset%%:*}"
    static_probe "${preset%%:*}" "${preset#*:}"
    package "${preset%%:*}"
done
build windows
cp build/windows/mcprobe.exe "$dist/mcprobe-$version.exe"
cp build/windows/mcgroup-probe.exe "$dist/mcgroup-probe-$version.exe"

(cd "$dist" && sha256sum -- * > SHA256SUMS)
ls -l "$dist"
