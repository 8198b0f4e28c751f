"""The release's artefacts in dist/ (scripts/release.sh): a Debian package
per architecture, each marked with its own architecture, holding a stripped
probe for that machine and depending only on what it needs (the static
builds need no C library); the static probes, each for the machine its
name gives and linked with nothing; the Windows .exe files; and SHA256SUMS that
match them all."""

import hashlib
import os
import struct
import tempfile

import lab

# Debian's architecture, `uname -m` on its hosts, and what the ELF header of
# a probe for them holds: class (1 for 32 bits, 2 for 64), machine, and the
# float ABI flag that tells armel's soft floats from armhf's hard ones.
EM_X86_64, EM_AARCH64, EM_ARM = 62, 183, 40
SOFT, HARD = 0x200, 0x400
MACHINES = [
    ("amd64", "x86_64", (2, EM_X86_64, 0)),
    ("arm64", "aarch64", (2, EM_AARCH64, 0)),
    ("armhf", "armv7l", (1, EM_ARM, HARD)),
    ("armel", "armv6l", (1, EM_ARM, SOFT)),
]
PT_INTERP, SHT_SYMTAB = 3, 2


def elf(data):
    """(class, machine, float ABI, dynamic, stripped) of an ELF file."""
    assert data[:4] == b"\x7fELF" and data[5] == 1, "not a little-endian ELF file"
    bits = data[4]
    if bits == 2:
        machine, = struct.unpack_from("<H", data, 18)
        phoff, shoff, flags = struct.unpack_from("<QQI", data, 32)
        phentsize, phnum, shentsize, shnum = struct.unpack_from("<HHHH", data, 54)
    else:
        machine, = struct.unpack_from("<H", data, 18)
        phoff, shoff, flags = struct.unpack_from("<III", data, 28)
        phentsize, phnum, shentsize, shnum = struct.unpack_from("<HHHH", data, 42)
    kinds = [struct.unpack_from("<I", data, phoff + i * phentsize)[0] for i in range(phnum)]
    sections = [struct.unpack_from("<I", data, shoff + i * shentsize + 4)[0] for i in range(shnum)]
    return bits, machine, flags & (SOFT | HARD), PT_INTERP in kinds, SHT_SYMTAB not in sections


def field(deb, name):
    return lab.run("dpkg-deb", "-f", deb, name).stdout.strip()


def packages(dist, version):
    for arch, _, header in MACHINES:
        deb = os.path.join(dist, "mcprobe_%s_%s.deb" % (version, arch))
        assert os.path.exists(deb), "no package for " + arch
        assert field(deb, "Architecture") == arch, deb
        depends = [d.split()[0] for d in field(deb, "Depends").split(", ")]
        with tempfile.TemporaryDirectory() as root:
            lab.run("dpkg-deb", "-x", deb, root)
            bits, machine, floats, dynamic, stripped = elf(open(os.path.join(root, "usr/bin/mcprobe"), "rb").read())
        assert (bits, machine, floats) == header, "%s holds a probe for another machine" % deb
        assert stripped, "%s holds a probe that is not stripped" % deb
        # The amd64 package holds the release build, as on Debian's own
        # hosts; the others the static ones.
        wanted = ["libcap2-bin", "python3"] + (["libc6"] if dynamic else [])
        assert sorted(depends) == sorted(wanted), "%s depends on %r" % (deb, depends)
        print("%s: %s, depends on %s" % (os.path.basename(deb), "dynamic" if dynamic else "static", ", ".join(depends)))


def static_probes(dist, version):
    for _, uname, header in MACHINES:
        path = os.path.join(dist, "mcprobe-%s-%s" % (version, uname))
        bits, machine, floats, dynamic, stripped = elf(open(path, "rb").read())
        assert (bits, machine, floats) == header, "%s is for another machine" % path
        assert not dynamic and stripped, "%s: dynamic %s, stripped %s" % (path, dynamic, stripped)
        assert os.access(path, os.X_OK), path


def windows_probe(dist, version):
    # mcprobe.exe on Winsock 1.1 alone, mcgroup-probe.exe on Winsock 2 alone.
    for name, library, not_library in (("mcprobe", b"wsock32.dll", b"ws2_32.dll"),
                                       ("mcgroup-probe", b"ws2_32.dll", b"wsock32.dll")):
        data = open(os.path.join(dist, "%s-%s.exe" % (name, version)), "rb").read()
        pe, = struct.unpack_from("<I", data, 0x3C)
        assert data[:2] == b"MZ" and data[pe:pe + 4] == b"PE\0\0", "%s: not a Windows program" % name
        assert struct.unpack_from("<H", data, pe + 4)[0] == 0x8664, "%s: not for x86-64" % name
        assert library in data.lower() and not_library not in data.lower(), "%s: the wrong Winsock" % name


def sums(dist):
    listed = {}
    for line in open(os.path.join(dist, "SHA256SUMS")):
        digest, name = line.split(None, 1)
        listed[name.strip()] = digest
    present = sorted(n for n in os.listdir(dist) if n != "SHA256SUMS")
    assert sorted(listed) == present, "SHA256SUMS lists %r, dist holds %r" % (sorted(listed), present)
    for name, digest in listed.items():
        assert hashlib.sha256(open(os.path.join(dist, name), "rb").read()).hexdigest() == digest, name


def test():
    dist, version = os.environ.get("MCPROBE_DIST"), os.environ.get("MCPROBE_VERSION")
    if not dist or not os.path.isdir(dist):
        lab.skip("no release built (MCPROBE_DIST names the folder scripts/release.sh fills)")
    packages(dist, version)
    static_probes(dist, version)
    windows_probe(dist, version)
    sums(dist)


if __name__ == "__main__":
    lab.main(test)
