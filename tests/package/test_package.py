"""Installing: `cmake --install` puts the probe and its man page in place,
and the Debian package, installed into a throwaway root, holds both and
gives the probe the right to bind port 15, so that a user who is not root
gets the probe's start-up lines rather than a bind failure. The release
build needs the C library alone at run time, and the package depends on
nothing else but the capability tool."""

import os
import tempfile

import lab


def build(source, tree):
    lab.run("cmake", "-S", source, "-B", tree, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF")
    lab.run("cmake", "--build", tree, "-j", str(os.cpu_count() or 2))


def installed_tree(tree, prefix):
    lab.run("cmake", "--install", tree, "--prefix", prefix)
    for path in ("bin/mcprobe", "share/man/man1/mcprobe.1.gz"):
        assert os.path.exists(os.path.join(prefix, path)), "cmake --install put no " + path


def needs_only_libc(tree):
    libraries = [line.split()[0] for line in lab.run("ldd", os.path.join(tree, "mcprobe")).stdout.splitlines()]
    others = [name for name in libraries
              if not name.startswith(("linux-vdso.so", "libc.so", "/lib64/ld-linux"))]
    assert others == [], "the probe loads %r" % others


def installed_package(tree, root):
    lab.run("cpack", "-G", "DEB", "-B", tree, cwd=tree)
    [package] = [f for f in os.listdir(tree) if f.endswith(".deb")]
    depends = lab.run("dpkg-deb", "--field", os.path.join(tree, package), "Depends").stdout.strip()
    names = sorted(part.split()[0] for part in depends.split(","))
    assert names == ["libc6", "libcap2-bin"], "the package depends on %r" % depends
    for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
        os.makedirs(os.path.join(root, folder))
    open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
    # The throwaway root has no libc of its own; the package's scripts run
    # outside it and find it through DPKG_ROOT.
    lab.run("dpkg", "--root=" + root, "--force-depends", "--force-script-chrootless",
            "-i", os.path.join(tree, package))
    files = lab.run("dpkg", "--root=" + root, "-L", "mcprobe").stdout.split()
    assert "/usr/bin/mcprobe" in files and "/usr/share/man/man1/mcprobe.1.gz" in files, files
    probe = os.path.join(root, "usr/bin/mcprobe")
    capability = lab.run("getcap", probe).stdout
    assert "cap_net_bind_service=ep" in capability, "no capability: %r" % capability
    return probe


def runs_unprivileged(probe):
    os.environ["MCPROBE"] = probe
    with lab.Lab() as net:
        run = net.add_host().start_probe("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
        run.wait_for(lab.PORT_LINE + lab.JOIN_LINE + b"done\r\n\r\n")
        run.press(b"k")
        assert run.wait_exit()["status"] == 0


def test():
    source = os.environ.get("MCPROBE_SOURCE_DIR")
    if not source:
        lab.skip("no source tree given (MCPROBE_SOURCE_DIR)")
    with tempfile.TemporaryDirectory(prefix="mcprobe-package-") as work:
        os.chmod(work, 0o755)
        tree = os.path.join(work, "build")
        build(source, tree)
        needs_only_libc(tree)
        installed_tree(tree, os.path.join(work, "prefix"))
        runs_unprivileged(installed_package(tree, os.path.join(work, "root")))


if __name__ == "__main__":
    lab.require_lab("dpkg", "dpkg-deb", "cpack", "getcap", "setpriv", "ldd")
    lab.main(test)
