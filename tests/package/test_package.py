"""Installing: `cmake --install` puts the probe, the lab (mcprobe-lab),
their man pages and the receive queue's sysctl example (all commented out)
in place, and the Debian package, installed into a
throwaway root, holds them all and gives the probe the right to bind port
15, so that a user who is not root gets the probe's start-up lines rather
than a bind failure. The installed lab finds its own modules there, also
for a user who is not root, and judges a mesh of the installed probes. The
release build needs the C library alone at run time; the package depends
on nothing else but the capability tool and Python, and recommends what
the lab's two modes use."""

import json
import os
import tempfile

import lab


def build(source, tree):
    lab.run("cmake", "-S", source, "-B", tree, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF")
    lab.run("cmake", "--build", tree, "-j", str(os.cpu_count() or 2))


EXAMPLE = "share/doc/mcprobe/examples/60-mcprobe-rmem.conf"
INSTALLED = ("bin/mcprobe", "bin/mcgroup-probe", "bin/mcprobe-lab", "share/man/man1/mcprobe.1.gz",
             "share/man/man1/mcgroup-probe.1.gz", "share/man/man1/mcprobe-lab.1.gz", EXAMPLE)
DEPENDS = ["libc6", "libcap2-bin", "python3"]
# tmux for the lab's window in both modes, openssh-client for real hosts,
# iproute2 and nftables for simulated ones, matplotlib for the reports.
RECOMMENDS = ["iproute2", "nftables", "openssh-client", "python3-matplotlib", "tmux"]
# The engines' programs and Wine, for --engine and --windows; Ansible as
# either package.
SUGGESTS = ["ansible-core", "clustershell", "pssh", "wine"]


def installed_tree(tree, prefix):
    lab.run("cmake", "--install", tree, "--prefix", prefix)
    for path in INSTALLED:
        # A link that points nowhere fails here too.
        assert os.path.exists(os.path.join(prefix, path)), "cmake --install put no " + path
    for path in ("bin/mcprobe", "bin/mcgroup-probe", "bin/mcprobe-lab"):
        assert os.access(os.path.join(prefix, path), os.X_OK), path + " cannot be run"
    # An example of the system's setting, which the package never makes.
    with open(os.path.join(prefix, EXAMPLE)) as f:
        settings = [line for line in f if line.strip() and not line.startswith("#")]
    assert settings == [], "the example sets %r" % settings


def needs_only_libc(tree):
    for program in ("mcprobe", "mcgroup-probe"):
        libraries = [line.split()[0] for line in lab.run("ldd", os.path.join(tree, program)).stdout.splitlines()]
        others = [name for name in libraries
                  if not name.startswith(("linux-vdso.so", "libc.so", "/lib64/ld-linux"))]
        assert others == [], "%s loads %r" % (program, others)


def installed_package(tree, root):
    lab.run("cpack", "-G", "DEB", "-B", tree, cwd=tree)
    [package] = [f for f in os.listdir(tree) if f.endswith(".deb")]
    for field, expected in (("Depends", DEPENDS), ("Recommends", RECOMMENDS), ("Suggests", SUGGESTS)):
        value = lab.run("dpkg-deb", "--field", os.path.join(tree, package), field).stdout.strip()
        names = sorted(part.split()[0] for part in value.split(",") if part.strip())
        assert names == expected, "the package's %s: %r" % (field, value)
    for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
        os.makedirs(os.path.join(root, folder))
    open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
    # The throwaway root has no libc of its own; the package's scripts run
    # outside it and find it through DPKG_ROOT.
    lab.run("dpkg", "--root=" + root, "--force-depends", "--force-script-chrootless",
            "-i", os.path.join(tree, package))
    files = lab.run("dpkg", "--root=" + root, "-L", "mcprobe").stdout.split()
    for path in INSTALLED:
        assert "/usr/" + path in files, "the package holds no /usr/%s: %r" % (path, files)
    capability = lab.run("getcap", os.path.join(root, "usr/bin/mcprobe")).stdout
    assert "cap_net_bind_service=ep" in capability, "no capability: %r" % capability
    # It binds the port it is told, so it gets no privileged one.
    capability = lab.run("getcap", os.path.join(root, "usr/bin/mcgroup-probe")).stdout
    assert capability == "", "mcgroup-probe has a capability: %r" % capability


def lab_helps_unprivileged(root):
    """Called by its path in the throwaway root, the lab must find its
    modules there through its own real path. The tests' PYTHONPATH holds the
    source tree, whose netlab would hide a lab that cannot."""
    run = lab.run("env", "-u", "PYTHONPATH", "setpriv", "--reuid=65534", "--regid=65534",
                  "--clear-groups", os.path.join(root, "usr/bin/mcprobe-lab"), "--help",
                  check=False, cwd="/")
    assert run.returncode == 0, "mcprobe-lab --help: status %d: %s" % (run.returncode, run.stderr)
    assert run.stdout.startswith("usage: mcprobe-lab"), "no usage line: %r" % run.stdout


def lab_judges_installed(root):
    """The installed lab, as root, runs the installed probe on simulated
    hosts and judges their mesh whole."""
    run = lab.run("env", "-u", "PYTHONPATH", os.path.join(root, "usr/bin/mcprobe-lab"), "--hosts", "2",
                  "--name", "pkg%d" % os.getpid(), "--verdict", "3", "--json", check=False, cwd="/")
    assert run.returncode == 0, "mcprobe-lab --verdict 3: status %d: %s%s" % (run.returncode, run.stdout, run.stderr)
    assert json.loads(run.stdout)["verdict"] == "full mesh: all 2 hosts hear each other", run.stdout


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
        root = os.path.join(work, "root")
        installed_package(tree, root)
        lab_helps_unprivileged(root)
        lab_judges_installed(root)
        runs_unprivileged(os.path.join(root, "usr/bin/mcprobe"))


if __name__ == "__main__":
    lab.require_lab("dpkg", "dpkg-deb", "cpack", "getcap", "setpriv", "ldd")
    lab.main(test)
