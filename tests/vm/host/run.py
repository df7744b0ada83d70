#!/usr/bin/env python3
"""The LED module and the LED bridge in Debian's own kernel, in a VM.

    tests/vm/host/run.py x86_64|arm <builddir>

Builds the module and the start-up program corelamp-start with their own
Makefile against Debian's kernel headers (stand-in port), the guest test
programs with the bridge's source, and an initramfs of busybox-static,
then boots Debian's kernel twice under QEMU:

  stock  the kernel as shipped: a built-in driver owns major 247, so the
         load must fail with EBUSY and log the warning;
  full   those drivers' initcalls blacklisted: load, nodes, bridge, busy,
         race, writes, unload, reload; then the emulated board's drivers
         as a module (fakeboard/kmod, fakeboard.ko) beside corelamp, and
         every bridge against them (boardtest.cpp, tests/kit/answers.h), and
         boardcheck --open over the whole board.

Both modules are built with W=1 and sparse (C=2): any warning fails.

Each boot ends with the start-up script, boardcheck's verdicts on the LED
node (module loaded, not loaded, 247 held), then corelamp-start in a
chroot that holds no shell tools (starttest.c).  The guest reports on the
serial console ("VMT ..." lines, see guest/init and guest/report.h);
this script judges them and reads the module's port through QMP.  The armhf kernel, headers and busybox come from the machine's own
Debian mirror through a private apt tree under <builddir>/arm/debian,
kept there for later runs (delete that directory to refresh it).
"""

import concurrent.futures
import glob
import gzip
import json
import lzma
import os
import re
import selectors
import shutil
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
GUEST = os.path.join(os.path.dirname(HERE), "guest")
sys.path.insert(0, os.path.join(REPO, "tools"))
from armhf_apt import PrivateApt  # noqa: E402
DRIVER = os.path.join(REPO, "drivers", "247.corelamp_driver")
BRIDGE = os.path.join(REPO, "bridges", "corelamp", "jni", "corelamp.cpp")
BRIDGE_INC = os.path.join(REPO, "bridges", "common")
BOARDCHECK = os.path.join(REPO, "tools", "boardcheck")
SERIAL_BRIDGE = os.path.join(REPO, "bridges", "SerialLine", "jni",
                             "SerialLine.cpp")
FAKEBOARD = os.path.join(REPO, "fakeboard")
KIT = os.path.join(REPO, "tests", "kit")
BRIDGES = os.path.join(REPO, "bridges")
ANDROID_LOG_INCLUDE = "/usr/include/android"

# The guest's vCPUs: racing opens overlap from two on; under TCG each is a
# host thread, so no more than the host's cores (and at most the arch's
# "vcpus").
# The race: at most this many rounds, ended early once its time budget in
# seconds is spent.  Against a check-then-set busy flag, two x86-64 vCPUs
# saw a double win every 4000 to 40000 rounds, at 10000 to 30000 rounds a
# second: a fast host runs them all, a slow one stops at the budget.
RACE_ROUNDS = 200000
RACE_BUDGET = 20
# How long the guest may stay silent: the kernel until /init's first
# report, then between two reports (the longest single step is a module
# load); the race gets its budget on top.  Generous: a loaded 2-core host
# under TCG is many times slower than an idle big one.
FIRST_REPORT_LIMIT = 240
STEP_LIMIT = 90
EBUSY = 16

ARCHES = {
    "x86_64": {
        "qemu": ["qemu-system-x86_64", "-m", "256"],
        "console": "ttyS0",
        # The reports on the first 16550, the serial line under test on the
        # second (ttyS1), its far end the host's.
        "reports": ["-serial", "stdio"],
        "uart": "ttyS1",
        "cross": "",
        "vcpus": 4,
        # Built-in owner of major 247 on a stock boot: the cxl core.  Its
        # port driver goes too, or it logs an error about the missing bus.
        "blacklist": ["cxl_core_init", "cxl_port_driver_init"],
    },
    "arm": {
        "qemu": ["qemu-system-arm", "-M", "virt,highmem=off",
                 "-cpu", "cortex-a15", "-m", "256"],
        # The board has one PL011, and it is the serial line under test:
        # the reports take a virtio console, whose modules init loads.
        "console": "hvc0",
        "reports": ["-device", "virtio-serial-device",
                    "-chardev", "stdio,id=reports",
                    "-device", "virtconsole,chardev=reports"],
        "report_modules": ["kernel/drivers/virtio/virtio_mmio.ko",
                           "kernel/drivers/char/virtio_console.ko"],
        "uart": "ttyAMA0",
        "cross": "arm-linux-gnueabihf-",
        # More under TCG make every module load seconds slower, and race
        # no better.
        "vcpus": 2,
        # Dynamic majors go from 254 down; these take 247 and below.  The
        # block SCSI generic driver's 248 goes too: the report channel's
        # virtio console takes the highest free major at its load.
        "blacklist": ["meson_uart_init", "serial_omap_init",
                      "vt8500_serial_init", "tegra_uart_init",
                      "arc_serial_init", "stm32_usart_init",
                      "mmc_blk_init", "bsg_init"],
    },
}


class Failure(Exception):
    pass


def sh(cmd, **kw):
    """Run a command; its output only matters when it fails."""
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, **kw)
    if p.returncode != 0:
        raise Failure("%s failed:\n%s" % (" ".join(cmd), p.stdout[-3000:]))
    return p.stdout


def version_key(release):
    return [int(n) if n.isdigit() else n for n in re.split(r"(\d+)", release)]


def vermagic(path):
    data = open(path, "rb").read()
    if path.endswith(".xz"):
        data = lzma.decompress(data)
    m = re.search(rb"vermagic=([^\0]*)", data)
    return m.group(1).decode() if m else None


def image_vermagic(moddir):
    """The vermagic of any in-tree module: that of the image."""
    for dirpath, _, files in os.walk(os.path.join(moddir, "kernel")):
        for f in sorted(files):
            if f.endswith((".ko", ".ko.xz")):
                return vermagic(os.path.join(dirpath, f))
    raise Failure("no modules under " + moddir)


# --- kernels ---------------------------------------------------------------

def host_kernel():
    """Debian's amd64 image and headers as installed on this machine."""
    releases = [os.path.basename(v)[len("vmlinuz-"):]
                for v in glob.glob("/boot/vmlinuz-*-amd64")]
    releases = [r for r in releases
                if os.path.isdir("/usr/src/linux-headers-" + r)]
    if not releases:
        raise Failure("no /boot/vmlinuz-*-amd64 with matching "
                      "linux-headers (packages linux-image-amd64, "
                      "linux-headers-amd64)")
    rel = max(releases, key=version_key)
    return {"release": rel, "vmlinuz": "/boot/vmlinuz-" + rel,
            "kdir": "/usr/src/linux-headers-" + rel,
            "modules": "/lib/modules/" + rel,
            "busybox": shutil.which("busybox") or "/bin/busybox"}


def arm_kernel(build):
    """Debian's armmp image and headers and armhf busybox, unpacked once."""
    top = os.path.join(build, "debian")
    root = os.path.join(top, "root")
    stamp = os.path.join(top, "release")
    if not os.path.exists(stamp):
        apt = PrivateApt(os.path.join(top, "apt"), Failure)
        apt.update()
        image = [d for d in apt.depends("linux-image-armmp")
                 if d.startswith("linux-image-")][0]
        rel = image[len("linux-image-"):]
        headers = "linux-headers-" + rel
        hdeps = apt.depends(headers)
        common = [d for d in hdeps if d.endswith("-common")]
        kbuild = [d for d in hdeps if d.startswith("linux-kbuild-")][0]
        debs = os.path.join(top, "debs")
        shutil.rmtree(debs, ignore_errors=True)
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(debs)
        apt.download([image, headers] + common + ["busybox-static"], debs)
        for deb in sorted(glob.glob(os.path.join(debs, "*.deb"))):
            sh(["dpkg-deb", "-x", deb, root])
        # Kbuild's tools in the armhf kbuild package are armhf programs:
        # the headers use the host's own (amd64) build of the same tools.
        host_kbuild = "/usr/lib/" + kbuild
        if not os.path.isdir(host_kbuild):
            raise Failure("%s missing (package %s)" % (host_kbuild, kbuild))
        os.makedirs(os.path.join(root, "usr/lib"), exist_ok=True)
        os.symlink(host_kbuild, os.path.join(root, "usr/lib", kbuild))
        with open(stamp, "w") as f:
            f.write(rel + "\n")
    rel = open(stamp).read().strip()
    busybox = [p for p in (root + "/bin/busybox", root + "/usr/bin/busybox")
               if os.path.exists(p)]
    if not busybox:
        raise Failure("armhf busybox not unpacked; remove " + top)
    return {"release": rel, "vmlinuz": root + "/boot/vmlinuz-" + rel,
            "kdir": root + "/usr/src/linux-headers-" + rel,
            "modules": root + "/lib/modules/" + rel,
            "busybox": busybox[0]}


# --- builds ----------------------------------------------------------------

def kbuild(cmd, arch, what):
    """A module built with the kernel's own extra warnings and sparse: any
    warning of either fails the build."""
    if ARCHES[arch]["cross"]:
        cmd += ["ARCH=arm", "CROSS_COMPILE=" + ARCHES[arch]["cross"]]
    if not shutil.which("sparse"):
        raise Failure("no sparse (package sparse)")
    text = sh(cmd + ["W=1", "C=2"])
    warned = [line for line in text.splitlines()
              if re.search(r"\b(warning|error):", line)]
    if warned:
        raise Failure("%s: W=1 or sparse warns:\n%s" % (what,
                                                          "\n".join(warned)))


def build_module(arch, kernel, out):
    """corelamp.ko and corelamp-start from a copy of the module's directory,
    with its own Makefile; the module's symbols."""
    cfg = ARCHES[arch]
    moddir = os.path.join(out, "module")
    shutil.rmtree(moddir, ignore_errors=True)
    os.makedirs(moddir)
    for f in ("corelamp.c", "corelamp-start.c", "Makefile"):
        shutil.copy(os.path.join(DRIVER, f), moddir)
    kbuild(["make", "-C", moddir, "KDIR=" + kernel["kdir"],
            "CORELAMP_STANDIN_PORT=y"], arch, "corelamp.ko")
    cmd = ["make", "-C", moddir, "corelamp-start",
           "START_CFLAGS=-O2 -Wall -Wextra -Werror"]
    if cfg["cross"]:
        cmd += ["CROSS_COMPILE=" + cfg["cross"]]
    sh(cmd)
    ko = os.path.join(moddir, "corelamp.ko")
    want = image_vermagic(kernel["modules"])
    got = vermagic(ko)
    if got != want:
        raise Failure("vermagic %r, the image wants %r" % (got, want))
    # In a relocatable object a symbol's value is its offset in its section.
    syms = {}
    for line in sh([cfg["cross"] + "nm", ko]).splitlines():
        f = line.split()
        if len(f) == 3:
            syms[f[2]] = (f[1], int(f[0], 16))
    if syms.get("corelamp_port", ("",))[0] not in ("b", "B"):
        raise Failure("no corelamp_port in .bss: built without "
                      "CORELAMP_STANDIN_PORT?")
    if syms.get("corelamp_write_byte", ("",))[0] not in ("t", "T"):
        raise Failure("no corelamp_write_byte in .text")
    return ko, os.path.join(moddir, "corelamp-start"), syms


def build_board_module(arch, kernel, out):
    """fakeboard.ko: the emulated board's drivers, with its own Makefile."""
    kmod = os.path.join(out, "kmod")
    shutil.rmtree(kmod, ignore_errors=True)
    kbuild(["make", "-C", os.path.join(FAKEBOARD, "kmod"),
            "KDIR=" + kernel["kdir"], "BUILD=" + kmod], arch, "fakeboard.ko")
    ko = os.path.join(kmod, "fakeboard.ko")
    got, want = vermagic(ko), image_vermagic(kernel["modules"])
    if got != want:
        raise Failure("fakeboard.ko: vermagic %r, the image wants %r"
                      % (got, want))
    return ko


def jni_include():
    javac = shutil.which("javac")
    if not javac:
        raise Failure("no javac (package openjdk-17-jdk-headless)")
    inc = os.path.join(os.path.dirname(os.path.dirname(
        os.path.realpath(javac))), "include")
    return ["-I" + inc, "-I" + os.path.join(inc, "linux")]


def build_guest_tests(arch, out):
    """lamptest and starttest, each linked statically with the bridge, and
    boardcheck, static as on the board."""
    cross = ARCHES[arch]["cross"]
    inc = jni_include()
    bridge_o = os.path.join(out, "corelamp-bridge.o")
    sh([cross + "g++", "-O2", "-Wall", "-I" + BRIDGE_INC] + inc +
       ["-c", BRIDGE, "-o", bridge_o])
    exes = []
    for name in ("lamptest", "starttest"):
        test_o = os.path.join(out, name + ".o")
        exe = os.path.join(out, name)
        sh([cross + "gcc", "-O2", "-Wall", "-Wextra", "-Werror"] + inc +
           ["-c", os.path.join(GUEST, name + ".c"), "-o", test_o])
        sh([cross + "g++", "-static", test_o, bridge_o, "-o", exe])
        exes.append(exe)
    # Every bridge, the test kit's stand-in JVM and the board test in one
    # static program.
    compiles = []
    for src in sorted(glob.glob(os.path.join(BRIDGES, "*", "jni", "*.cpp"))):
        obj = os.path.join(out, "bridge-" + os.path.basename(src) + ".o")
        compiles.append((obj, [cross + "g++", "-O2", "-Wall", "-Wextra",
                               "-Werror", "-fno-exceptions", "-fno-rtti",
                               "-I" + BRIDGE_INC, "-I" + ANDROID_LOG_INCLUDE]
                         + inc + ["-c", src, "-o", obj]))
    for src in (os.path.join(KIT, "testkit.cpp"),
                os.path.join(GUEST, "boardtest.cpp")):
        obj = os.path.join(out, os.path.basename(src) + ".o")
        compiles.append((obj, [cross + "g++", "-std=c++17", "-O2", "-Wall",
                               "-Wextra", "-Werror", "-I" + KIT,
                               "-I" + FAKEBOARD] + inc +
                         ["-c", src, "-o", obj]))
    # On every core this process may use (at most six), the test kit's
    # and the board test's C++ first: they take longest.
    jobs = max(1, min(6, len(os.sched_getaffinity(0))))
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for done in [pool.submit(sh, cmd) for _, cmd in reversed(compiles)]:
            done.result()
    objs = [obj for obj, _ in compiles]
    exe = os.path.join(out, "boardtest")
    sh([cross + "g++", "-static"] + objs + ["-o", exe])
    exes.append(exe)
    exe = os.path.join(out, "boardcheck")
    sh([cross + "gcc", "-O2", "-Wall", "-Wextra", "-Werror", "-static",
        "-I" + BOARDCHECK] +
       sorted(glob.glob(os.path.join(BOARDCHECK, "*.c"))) + ["-o", exe])
    exes.append(exe)
    return exes


def build_serialtest(arch, kernel, out):
    """serialtest, linked statically with the serial bridge and the test
    kit's stand-in JNI; with the modules of the report channel, if any:
    [(file, name in the initramfs)]."""
    cross = ARCHES[arch]["cross"]
    # The serial bridge and the test kit as build_guest_tests compiled them.
    objs = [os.path.join(out, "bridge-" + os.path.basename(SERIAL_BRIDGE) + ".o"),
            os.path.join(out, "testkit.cpp.o"),
            os.path.join(out, "serialtest.cpp.o")]
    sh([cross + "g++", "-std=c++17", "-O2", "-Wall", "-Wextra", "-Werror",
        "-I" + BRIDGE_INC, "-I" + KIT, "-I" + FAKEBOARD] + jni_include() +
       ["-c", os.path.join(GUEST, "serialtest.cpp"), "-o", objs[-1]])
    exe = os.path.join(out, "serialtest")
    sh([cross + "g++", "-static"] + objs + ["-o", exe])
    files = [(exe, "serialtest")]
    for mod in ARCHES[arch].get("report_modules", []):
        path = os.path.join(kernel["modules"], mod)
        if not os.path.exists(path) and os.path.exists(path + ".xz"):
            plain = os.path.join(out, os.path.basename(mod))
            with open(plain, "wb") as f:
                f.write(lzma.decompress(open(path + ".xz", "rb").read()))
            path = plain
        files.append((path, os.path.basename(mod)))
    return files


def build_initramfs(kernel, ko, board_ko, starter, tests, out, extra=()):
    """busybox, the module tests and the start-up script at the top; under
    /bare the start-up program's world, which holds no shell tools; extra:
    [(file, name)] more at the top."""
    root = os.path.join(out, "initramfs")
    shutil.rmtree(root, ignore_errors=True)
    for d in ("bin", "dev", "proc", "sys", "bare/dev", "bare/proc",
              "bare/etc"):
        os.makedirs(os.path.join(root, d))
    shutil.copy(kernel["busybox"], os.path.join(root, "bin", "busybox"))
    shutil.copy(os.path.join(GUEST, "init"), os.path.join(root, "init"))
    lamptest, starttest, boardtest, boardcheck = tests
    for f in (ko, board_ko, lamptest, boardtest, boardcheck,
              os.path.join(DRIVER, "corelamp-start.sh")):
        shutil.copy(f, root)
    for f in (ko, starter, starttest):
        shutil.copy(f, os.path.join(root, "bare"))
    for f, name in extra:
        shutil.copy(f, os.path.join(root, name))
        os.chmod(os.path.join(root, name), 0o755)
    with open(os.path.join(root, "bare", "etc", "group"), "w") as f:
        f.write("root:x:0:\nleds:x:123:\n")
    for f in ("bin/busybox", "init", "lamptest", "boardtest", "boardcheck",
              "corelamp-start.sh",
              "bare/corelamp-start", "bare/starttest", ".", "bare"):
        os.chmod(os.path.join(root, f), 0o755)
    # The start-up loads only a module that nobody but root may change.
    for f in ("corelamp.ko", "bare/corelamp.ko"):
        os.chmod(os.path.join(root, f), 0o644)
    # "." too: the root's own mode, else the kernel's rootfs, open to all.
    names = ["."] + sorted(os.path.relpath(os.path.join(d, n), root)
                           for d, dirs, files in os.walk(root)
                           for n in dirs + files)
    cpio = subprocess.run(["cpio", "--quiet", "-o", "-H", "newc",
                           "-R", "0:0"], cwd=root, check=True,
                          input="\n".join(names).encode(),
                          stdout=subprocess.PIPE).stdout
    image = os.path.join(out, "initramfs.cpio.gz")
    with gzip.open(image, "wb", compresslevel=1) as f:
        f.write(cpio)
    return image


# --- the VM ----------------------------------------------------------------

def connect_unix(path, deadline, missing):
    """A connection to QEMU's socket at path, which QEMU makes as it
    starts: tried again until the deadline, then Failure(missing)."""
    while True:
        sock = socket.socket(socket.AF_UNIX)
        try:
            sock.connect(path)
            return sock
        except OSError:
            sock.close()
            if time.time() > deadline:
                raise Failure(missing)
            time.sleep(0.05)


class Console:
    """The guest's console as QEMU writes it: each whole line logged (by
    write) with the seconds since QEMU started, and the guest's reports,
    what follows "VMT " on a line, handed back."""

    def __init__(self, write, started):
        self.write, self.started, self.held = write, started, b""

    def take_in(self, chunk):
        """The reports of chunk's whole lines; a part line waits for its end."""
        self.held += chunk
        reports = []
        while b"\n" in self.held:
            raw, self.held = self.held.split(b"\n", 1)
            line = raw.decode(errors="replace").rstrip("\r")
            self.write("%7.1f %s\n" % (time.time() - self.started, line))
            if "VMT " in line:
                reports.append(line[line.index("VMT ") + 4:])
        return reports

    def end(self):
        """What is left of a line the guest did not end, logged."""
        if self.held:
            self.write("%7.1f %s\n" % (time.time() - self.started,
                                         self.held.decode(errors="replace")))
            self.held = b""


class Qmp:
    def __init__(self, path, deadline):
        self.sock = connect_unix(path, deadline, "no QMP socket")
        self.file = self.sock.makefile("rw")
        self.reply()                            # greeting
        self.cmd("qmp_capabilities")

    def reply(self):
        while True:
            line = self.file.readline()
            if not line:
                raise Failure("QMP closed")
            msg = json.loads(line)
            if "event" not in msg:
                return msg

    def cmd(self, name, **args):
        self.file.write(json.dumps({"execute": name, "arguments": args}) +
                        "\n")
        self.file.flush()
        msg = self.reply()
        if "error" in msg:
            raise Failure("QMP %s: %s" % (name, msg["error"]))
        return msg.get("return")

    def read_words(self, addr, n, vcpus):
        """n 32-bit words at a kernel virtual address of the guest.

        The monitor translates with a vCPU's current page tables, which map
        module memory only in kernel context (always on ARM; with page table
        isolation also on x86).  The guest waits in a read, so its vCPUs
        idle in the kernel: try each vCPU, and again after a short run."""
        for _ in range(100):
            self.cmd("stop")
            try:
                for cpu in range(vcpus):
                    out = self.cmd("human-monitor-command",
                                   **{"command-line": "x /%dwx %#x" % (n, addr),
                                      "cpu-index": cpu})
                    m = re.match(r"\s*[0-9a-f]+:((?:\s+0x[0-9a-f]+){%d})" % n,
                                 out)
                    if m:
                        return [int(w, 16) for w in m.group(1).split()]
            finally:
                self.cmd("cont")
            time.sleep(0.01)
        raise Failure("monitor cannot read %#x: %s" % (addr, out.strip()))


class Gdb:
    """Writes into guest memory through QEMU's gdbstub: QMP has no writer.

    Connecting stops the VM, detaching lets it run on."""

    def __init__(self, path, vcpus):
        self.path = path
        self.vcpus = vcpus

    def packet(self, sock, body):
        cs = sum(body.encode()) & 0xFF
        sock.sendall(("$%s#%02x" % (body, cs)).encode())
        data = b""
        while not re.search(rb"\$([^#]*)#..", data):
            more = sock.recv(4096)
            if not more:
                raise Failure("gdbstub closed")
            data += more
        sock.sendall(b"+")
        return re.search(rb"\$([^#]*)#..", data).group(1).decode()

    def write_words(self, words):
        """words: {address: value}; 32-bit little-endian stores."""
        for _ in range(100):
            sock = socket.socket(socket.AF_UNIX)
            sock.connect(self.path)
            try:
                # As with reading: some vCPU in kernel context maps it.
                for cpu in range(self.vcpus):
                    self.packet(sock, "Hg%x" % (cpu + 1))
                    if all(self.packet(sock, "M%x,4:%s" % (
                            a, v.to_bytes(4, "little").hex())) == "OK"
                           for a, v in words.items()):
                        return
            finally:
                self.packet(sock, "D")
                sock.close()
            time.sleep(0.01)
        raise Failure("gdbstub cannot write %s" %
                      ", ".join("%#x" % a for a in words))


def seed_port(qmp, gdb, addr, want, vcpus):
    """Stores the seeded words {index: value} into the port at addr and
    reads them back; (True, "") once they hold.  On ARMv7 under TCG a seed
    was once found not to hold (the data register still read as the
    guest's last write), and the test is of what the module does after
    the seed, so a seed that did not hold is stored again."""
    seen = None
    for _ in range(5):
        gdb.write_words({addr + 4 * i: v for i, v in want.items()})
        seen = qmp.read_words(addr, 3, vcpus)
        if all(seen[i] == v for i, v in want.items()):
            return True, ""
    return None, "the seed did not hold: read back %s" % " ".join(
        "%#x" % w for w in seen)


class FarEnd:
    """The far end of the serial line under test: QEMU's socket chardev
    behind the guest's UART.  The host takes the line in as it comes: QEMU
    sends it a byte at a time, and a socket whose buffer is full (a few
    hundred such bytes fill it) stalls the guest's UART."""

    def __init__(self, path, deadline):
        self.held = b""
        self.closed = False
        self.sock = connect_unix(path, deadline, "no far end socket")
        self.sock.setblocking(False)
        self.sel = selectors.DefaultSelector()
        self.sel.register(self.sock, selectors.EVENT_READ)

    def send(self, data):
        self.sock.setblocking(True)
        self.sock.sendall(data)
        self.sock.setblocking(False)

    def take_in(self):
        """Whatever has arrived, without waiting."""
        try:
            while not self.closed:
                more = self.sock.recv(65536)
                self.closed = not more
                self.held += more
        except BlockingIOError:
            pass

    def pending(self):
        """What has arrived and is not yet taken."""
        self.take_in()
        got, self.held = self.held, b""
        return got

    def receive(self, n, limit=10.0):
        """n bytes, or what came within limit seconds; then whatever else
        follows within a moment, so that extra bytes show."""
        end = time.time() + limit
        while not self.closed:
            self.take_in()
            wait = end - time.time() if len(self.held) < n else 0.2
            if wait <= 0 or (not self.sel.select(wait) and
                             len(self.held) >= n):
                break
        return self.pending()


def early(data, log, started):
    """What came from the far end unasked (init's word when the report
    channel failed), into the boot's log."""
    text = data.decode(errors="replace")
    for line in text.splitlines():
        log.write("%7.1f far end: %s\n" % (time.time() - started, line))
    return text


def uart_request(words, far, report):
    """One request of serialtest's (see there)."""
    if words[0] == "send":
        far.send(bytes.fromhex(words[1].replace("-", "")))
    elif words[0] == "expect":
        name, want = words[1], bytes.fromhex(words[2].replace("-", ""))
        got = far.receive(len(want))
        report["results"].append((name, got == want, "far end got %d "
                                  "bytes %s, want %d" % (len(got), got.hex(),
                                                         len(want))))


def accel(arch):
    # A real KVM only: a nested software one never gets the kernel to /init.
    if arch == "x86_64" and os.access("/dev/kvm", os.R_OK | os.W_OK) and \
            (os.path.isdir("/sys/module/kvm_intel") or
             os.path.isdir("/sys/module/kvm_amd")):
        return ["-accel", "kvm", "-cpu", "host"]
    return ["-accel", "tcg"]


def host_vcpus(arch):
    """vCPUs for the guest: the host cores this process may use, capped."""
    return max(2, min(ARCHES[arch]["vcpus"], len(os.sched_getaffinity(0))))


def boot(arch, kernel, initrd, mode, port_offset, vcpus, out):
    """Boot once; returns the guest's report and the port reads."""
    cfg = ARCHES[arch]
    append = "console=%s quiet panic=-1 vmtest=%s vmrounds=%d vmbudget=%d" \
        % (cfg["console"], mode, RACE_ROUNDS, RACE_BUDGET)
    append += " vmuart=" + cfg["uart"]
    if cfg.get("report_modules"):
        append += " vmreports=" + ",".join(
            os.path.basename(m) for m in cfg["report_modules"])
    if mode == "full":
        append += " initcall_blacklist=" + ",".join(cfg["blacklist"])
    qmp_path = os.path.join(out, "qmp-%s.sock" % mode)
    gdb_path = os.path.join(out, "gdb-%s.sock" % mode)
    far_path = os.path.join(out, "uart-%s.sock" % mode)
    for p in (qmp_path, gdb_path, far_path):
        if os.path.exists(p):
            os.unlink(p)
    cmd = cfg["qemu"] + accel(arch) + [
        "-smp", str(vcpus), "-nodefaults", "-no-reboot", "-nic", "none",
        "-display", "none", "-monitor", "none"] + cfg["reports"] + [
        "-chardev", "socket,id=far,path=%s,server=on,wait=off" % far_path,
        "-serial", "chardev:far",
        "-qmp", "unix:%s,server=on,wait=off" % qmp_path,
        "-chardev", "socket,id=gdb,path=%s,server=on,wait=off" % gdb_path,
        "-gdb", "chardev:gdb",
        "-kernel", kernel["vmlinuz"], "-initrd", initrd, "-append", append]
    report = {"facts": [], "results": [], "regs": [], "logs": [],
              "end": False, "timeout": None, "early": None}
    # Each console line is logged with the seconds since QEMU started.
    log = open(os.path.join(out, "serial-%s.log" % mode), "w")
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=log)
    started = time.time()
    # The limit moves with the guest's progress, see STEP_LIMIT.
    deadline = started + FIRST_REPORT_LIMIT
    last, last_at = "QEMU's start", started
    qmp = None
    far = None
    bss = None
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    console = Console(log.write, started)
    try:
        # Connected at once, so that what init says there shows.
        far = FarEnd(far_path, deadline)
        sel.register(far.sock, selectors.EVENT_READ)
        while True:
            left = deadline - time.time()
            if left <= 0:
                report["timeout"] = "no report within %.0f s of %s" % (
                    time.time() - last_at, last)
                break
            ready = [key.fileobj for key, _ in sel.select(left)]
            if far.sock in ready:
                far.take_in()
                if far.closed:
                    sel.unregister(far.sock)
            if proc.stdout not in ready:
                continue
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            for line in console.take_in(chunk):
                last, last_at = "'VMT %s'" % line, time.time()
                deadline = last_at + STEP_LIMIT
                f = line.split(" ", 2)
                kind = f[0]
                if kind == "fact":
                    key = f[1] if len(f) > 1 else ""
                    val = f[2] if len(f) > 2 else ""
                    report["facts"].append((key, val))
                    if key == "bss" and val:
                        bss = int(val, 16)
                    elif key == "race-start":
                        deadline += int(val.split()[-1])
                elif kind in ("ok", "fail"):
                    rest = " ".join(f[1:])
                    name, _, detail = rest.partition(": ")
                    report["results"].append((name, kind == "ok", detail))
                elif kind in ("regs", "seed"):
                    tag, words = f[1], f[2].split()
                    if qmp is None:
                        qmp = Qmp(qmp_path, deadline)
                    got, why = None, "no .bss address from the guest"
                    try:
                        if bss is not None and kind == "regs":
                            got, why = qmp.read_words(bss + port_offset, 3,
                                                      vcpus), ""
                        elif bss is not None:
                            got, why = seed_port(
                                qmp, Gdb(gdb_path, vcpus), bss + port_offset,
                                {i: int(w, 16) for i, w in enumerate(words)
                                 if w != "-"}, vcpus)
                    except (Failure, OSError) as e:
                        why = str(e)
                    if kind == "regs":
                        report["regs"].append((tag, words, got, why))
                    elif got is None:
                        report["results"].append(("seed " + tag, False, why))
                    try:
                        proc.stdin.write(b"\n")
                        proc.stdin.flush()
                    except OSError:
                        pass            # QEMU is gone: the read ends it
                elif kind == "uart":
                    try:
                        if report["early"] is None:
                            report["early"] = early(far.pending(), log,
                                                    started)
                        uart_request(line.split()[1:],
                                     far, report)
                    except (Failure, OSError, ValueError, IndexError) as e:
                        report["results"].append(("uart " + f[1], False,
                                                  str(e)))
                    try:
                        proc.stdin.write(b"\n")
                        proc.stdin.flush()
                    except OSError:
                        pass
                elif kind == "log":
                    report["logs"].append(" ".join(f[1:]))
                elif kind == "end":
                    report["end"] = True
    finally:
        if far is not None:
            if report["early"] is None:
                report["early"] = early(far.pending(), log, started)
            far.sock.close()
        if proc.poll() is None:
            # Only our own QEMU, by its PID.
            proc.kill()
        proc.wait()
        console.end()
        log.close()
    print("vm-%s: %s boot took %.1f s" % (arch, mode, time.time() - started))
    return report


# --- judging ---------------------------------------------------------------

def facts(report, key):
    return [v for k, v in report["facts"] if k == key]


def kmsg(report, text):
    """Log levels of the kernel lines containing text (prio & 7)."""
    levels = []
    for line in report["logs"]:
        m = re.match(r"<(\d+)>(?:\[[^\]]*\])?\s*(.*)", line)
        if m and text in m.group(2):
            levels.append(int(m.group(1)) & 7)
    return levels


def nth(values, i):
    return values[i] if len(values) > i else None


# What boardcheck must say of the LED node in each of init's runs: a line
# of that verdict holding those words.  No other LED line may fail.
BOARDCHECK_WANTS = {
    "loaded": [
        ("ok", "character device 247:0"),
        ("ok", 'major 247 is the corelamp module ("CORE LAMP")'),
        ("ok", "mode 0666 lets the app open it write-only"),
        ("ok", "the app's open (write-only) succeeds")],
    "unloaded": [
        ("ok", "character device 247:0"),
        ("FAIL", "major 247 is not registered: the corelamp module is not "
         "loaded; run corelamp-start"),
        ("FAIL", "the app's open (write-only) fails: No such device or "
         "address: no driver behind the node; run corelamp-start")],
    "held": [
        ("ok", "character device 247:0"),
        ("FAIL", 'major 247 belongs to "{holder}", so the corelamp module '
         "cannot load")],
}


def judge_boardcheck(report, results, tag, **names):
    runs = [v.split(" ", 2) + [""] for v in facts(report, "boardcheck")]
    runs = [r[1:3] for r in runs if r[0] == tag]
    rc, text = runs[0] if runs else ("", "")
    lines = []
    for line in filter(None, text.split("|")):
        verdict, _, rest = line.partition(" ")
        lines.append((verdict, rest.partition("(LEDs): ")[2]))
    bad = [] if len(runs) == 1 else ["ran %d times" % len(runs)]
    if rc != "1":
        bad.append("exit status %s, not 1" % rc)
    wants = [(v, w.format(**names)) for v, w in BOARDCHECK_WANTS[tag]]
    bad += ["no %s line '%s'" % want for want in wants
            if not any(v == want[0] and want[1] in t for v, t in lines)]
    bad += ["also FAIL '%s'" % t for v, t in lines if v == "FAIL" and
            not any(w[0] == v and w[1] in t for w in wants)]
    results.append(("boardcheck on the LED node, %s" % tag, not bad,
                    "; ".join(bad) + "; said: " + text))


def judge_common(report, results):
    """False when the boot broke off: its other facts would be noise."""
    results.append(("boot reached the end", report["end"],
                    ("timed out: " + report["timeout"] if report["timeout"]
                     else "no end line") +
                    ("; the far end got: " +
                     report["early"].strip().replace("\n", " | ")
                     if (report["early"] or "").strip() else "")))
    results.extend(report["results"])
    ran = facts(report, "starttest")
    results.append(("start-up program tests ran", len(ran) == 1,
                    "ran %d times" % len(ran)))
    for prog in ("lamptest", "starttest", "boardtest"):
        for i, rc in enumerate(facts(report, prog)):
            results.append(("%s run %d completed" % (prog, i + 1), rc == "0",
                            "exit status " + rc))
    return report["end"]


def judge_stock(report, results):
    if not judge_common(report, results):
        return
    holder = nth(facts(report, "major247"), 0) or ""
    results.append(("major 247 held by a built-in driver (%s)"
                    % (holder[4:] or "none"),
                    holder != "" and "CORE LAMP" not in holder,
                    "nothing holds 247: this kernel cannot test the path"))
    ins = nth(facts(report, "insmod"), 0) or ""
    results.append(("insmod fails with EBUSY",
                    ins.startswith("%d " % EBUSY) and
                    "Device or resource busy" in ins, "insmod: " + ins))
    results.append(("module not left loaded",
                    nth(facts(report, "modules"), 0) == "0",
                    "modules: %s" % facts(report, "modules")))
    levels = kmsg(report, "Can't get any major")
    results.append(("'Can't get any major' at warning level",
                    levels != [] and set(levels) == {4},
                    "levels %s" % levels))
    levels = kmsg(report, "Init Module, corelamp")
    results.append(("no init line", levels == [], "levels %s" % levels))
    start = nth(facts(report, "startup"), 0) or ""
    results.append(("start-up script names the driver holding 247",
                    start.startswith("1 ") and
                    "major 247 already belongs to" in start, start))
    judge_boardcheck(report, results, "held", holder=holder[4:])


# The board test's libraries and every native method of each.
BOARD_METHODS = [
    ("corelamp", ["LEDControl"]),
    ("buzzer", ["BuzzerControl"]),
    ("togglebank", ["Open", "GetValue", "Close"]),
    ("digitrow", ["SegmentControl", "SegmentIOControl"]),
    ("boarddigit", ["SegmentControl"]),
    ("pixelgrid", ["PixelGridControl"]),
    ("proximity", ["getProximityValue"]),
    ("SerialLine", ["open", "close", "read", "write", "readbin", "writebin",
                    "isInput"]),
    ("charpanel", ["CharPanelOut", "IOCtlBlink", "IOCtlCursor",
                   "IOCtlDisplay", "IOCtlReturnHome", "IOCtlClear",
                   "IOCtlPos", "IOCtlWriteByte", "CharPanelIoctol"]),
    ("magsense", ["MagsenseControl", "MagsenseCal"]),
]


def judge_board(report, results):
    """The emulated board's module and the board test beside corelamp."""
    ins = nth(facts(report, "fakeboard-insmod"), 0) or ""
    results.append(("fakeboard.ko loads", ins.startswith("0"),
                    "insmod: " + ins))
    ran = facts(report, "boardtest")
    results.append(("board test ran", len(ran) == 1,
                    "ran %d times" % len(ran)))
    # Every native method of every library reported on, and passed.
    names = [n for n, _, _ in report["results"]]
    for lib, methods in BOARD_METHODS:
        for m in methods:
            ran = [n for n in names if re.match(r"%s\.(\S*/)?%s(/|\s|$)" %
                                                (lib, m), n)]
            results.append(("board test calls %s.%s" % (lib, m), ran != [],
                            "no report names it"))
    check = (facts(report, "boardcheck-board") + [""])[0].split(" ", 1)
    text = check[1] if len(check) > 1 else ""
    fails = [line for line in text.split("|") if line.startswith("FAIL")]
    results.append(("boardcheck --open passes over the full board",
                    check[0] == "0" and not fails,
                    "exit status %s: %s" % (check[0], "|".join(fails) or text)))


# The serial line: the bridge's table (speed, code), the order serialtest
# opens them in (the table, then 9600 and 921600), and the fastest speed
# each UART driver runs at: QEMU's 16550 has the PC's 1.8432 MHz clock, the
# 8250 driver goes to 115200 and for anything faster keeps the line's
# previous speed; QEMU's PL011 has a 24 MHz clock.
UART_SPEEDS = [(110, 3), (134, 4), (150, 5), (200, 6), (300, 7), (600, 8),
               (1200, 9), (1800, 10), (2400, 11), (4800, 12), (9600, 13),
               (19200, 14), (38400, 15), (57600, 0x1001), (115200, 0x1002),
               (230400, 0x1003), (460800, 0x1004), (500000, 0x1005),
               (576000, 0x1006), (921600, 0x1007)]
UART_OPENS = [bps for bps, _ in UART_SPEEDS] + [9600, 921600]
UART_FASTEST = {"x86_64": 115200, "arm": 921600}


def uart_record(cflag, vtime=44, vmin=255):
    """The line as the bridge sets it: IGNPAR ICRNL, no output processing,
    CS8 CREAD CLOCAL, every local flag but ISIG ICANON ECHO ECHOE EXTPROC,
    VEOF 4; vtime and vmin are serialtest's 300 and -1."""
    cc = bytearray(19)
    cc[4], cc[5], cc[6] = 4, vtime, vmin
    return (0x104).to_bytes(4, "little") + bytes(4) + \
        cflag.to_bytes(4, "little") + \
        (0xFFFEFFE4).to_bytes(4, "little") + b"\0" + bytes(cc)


def judge_uart(arch, report, results):
    code = dict(UART_SPEEDS)
    speed = {c: bps for bps, c in UART_SPEEDS}
    kept = [v.split() for v in facts(report, "uart-kept")]
    results.append(("serial line opened at %d speeds" % len(UART_OPENS),
                    [int(k[0]) for k in kept] == UART_OPENS,
                    "opened at %s" % [k[0] for k in kept]))
    before, said = None, []
    for bps, seen, rec in kept[:len(UART_OPENS)]:
        bps = int(bps)
        want = bps if bps <= UART_FASTEST[arch] else before
        rec = bytes.fromhex(rec) if seen == "1" else b""
        got = int.from_bytes(rec[8:12], "little") & 0x100F if rec else None
        said.append("%d%s" % (bps, "" if speed.get(got) == bps else
                              " as %s" % speed.get(got, got)))
        results.append(("%s keeps the line set at %d" % (ARCHES[arch]["uart"],
                                                          bps),
                        want is not None and rec == uart_record(code[want] |
                                                                0x8B0),
                        "want %s, got %s" % (
                            want, rec.hex() or "no descriptor or TCGETS")))
        before = speed.get(got)
    print("vm-%s: %s kept %s" % (arch, ARCHES[arch]["uart"], ", ".join(said)))
    runs = facts(report, "serialtest")
    results.append(("serialtest completed", runs == ["0"],
                    "exit statuses %s" % runs))


def judge_full(report, results, syms, kallsyms_all, arch):
    if not judge_common(report, results):
        return
    judge_uart(arch, report, results)
    judge_board(report, results)
    majors = facts(report, "major247")
    results.append(("major 247 free before load", nth(majors, 0) == "",
                    "held: %s" % nth(majors, 0)))
    results.append(("247 registered as CORE LAMP",
                    nth(majors, 1) == "247 CORE LAMP", "%s" % nth(majors, 1)))
    results.append(("247 released by unload", nth(majors, 2) == "",
                    "%s" % nth(majors, 2)))
    for i, what in enumerate(("insmod", "rmmod") * 2):
        val = nth(facts(report, what), i // 2)
        results.append(("%s %d succeeds" % (what, i // 2 + 1),
                        val is not None and val.startswith("0"),
                        "%s: %s" % (what, val)))
    # Section address plus nm's offset must be where kallsyms says.
    ksyms = [v.split() + [""] for v in facts(report, "kallsyms")]
    for i, (bss, text) in enumerate(zip(facts(report, "bss"),
                                        facts(report, "text"))):
        for sym, base in (("corelamp_port", bss),
                          ("corelamp_write_byte", text)):
            addr = [k[1] for k in ksyms[2 * i:2 * i + 2] if k[0] == sym]
            addr = addr[0] if addr else ""
            if addr == "" and sym == "corelamp_port" and not kallsyms_all:
                continue
            ok = base != "" and addr != "" and \
                int(base, 16) + syms[sym][1] == int(addr, 16)
            results.append(("load %d: section + %#x is kallsyms' %s"
                            % (i + 1, syms[sym][1], sym), ok,
                            "section %s, kallsyms %s" % (base, addr)))
    for tag, want, got, why in report["regs"]:
        if got is None:
            results.append(("port after " + tag, False, why))
            continue
        bad = ["%s %#x, want %s" % (n, g, w)
               for n, w, g in zip(("control", "data", "pull"), want, got)
               if w != "-" and int(w, 16) != g]
        results.append(("port after " + tag, not bad, "; ".join(bad)))
    for text in ("Init Module, corelamp Major Number : 247",
                 "driver: CORE LAMP DRIVER EXIT"):
        levels = kmsg(report, text)
        results.append(("'%s' twice at info level" % text, levels == [6, 6],
                        "levels %s" % levels))
    levels = kmsg(report, "Can't get any major")
    results.append(("no 'Can't get any major'", levels == [],
                    "levels %s" % levels))
    runs = facts(report, "startup") + [""] * 5
    results.append(("start-up loads the module and creates the node",
                    runs[0].startswith("0 ") and "module loaded" in runs[0]
                    and "/dev/corelamp ready" in runs[0], runs[0]))
    node = nth(facts(report, "node"), 0) or ""
    results.append(("node is character 247:0, mode 0666",
                    re.match(r"crw-rw-rw-\s.*\s247,\s+0\s", node) is not None,
                    node))
    judge_boardcheck(report, results, "loaded")
    judge_boardcheck(report, results, "unloaded")
    results.append(("start-up again keeps module and node",
                    runs[1].startswith("0 ") and "already loaded" in runs[1]
                    and "/dev/corelamp ready" in runs[1], runs[1]))
    results.append(("start-up refuses a wrong node in the way",
                    runs[2].startswith("1 ") and
                    "is not character device 247:0" in runs[2], runs[2]))
    results.append(("start-up refuses a symlink, its target's mode kept",
                    runs[3].startswith("1 ") and "symbolic link" in runs[3]
                    and facts(report, "realmode") == ["600"],
                    "%s; target mode %s" % (runs[3],
                                            facts(report, "realmode"))))
    results.append(("start-up blames no block driver on 247",
                    runs[4].startswith("1 ") and "insmod /init failed"
                    in runs[4] and "blkfake" not in runs[4], runs[4]))


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ARCHES:
        sys.exit("usage: %s x86_64|arm <builddir>" % sys.argv[0])
    arch = sys.argv[1]
    out = os.path.join(os.path.abspath(sys.argv[2]), arch)
    os.makedirs(out, exist_ok=True)
    results = []
    start = time.time()
    try:
        kernel = host_kernel() if arch == "x86_64" else arm_kernel(out)
        ko, starter, syms = build_module(arch, kernel, out)
        board_ko = build_board_module(arch, kernel, out)
        offset = syms["corelamp_port"][1]
        tests = build_guest_tests(arch, out)
        serial = build_serialtest(arch, kernel, out)
        initrd = build_initramfs(kernel, ko, board_ko, starter, tests, out,
                                 serial)
        # Without it kallsyms lists a module's functions only.
        kallsyms_all = "CONFIG_KALLSYMS_ALL=y\n" in open(
            os.path.join(kernel["kdir"], ".config")).read()
        vcpus = host_vcpus(arch)
        print("vm-%s: kernel %s, corelamp_port at .bss+%#x, %s, %d vCPUs"
              % (arch, kernel["release"], offset, " ".join(accel(arch)),
                 vcpus))
        stock, full = [], []
        judge_stock(boot(arch, kernel, initrd, "stock", offset, vcpus, out),
                    stock)
        results += [("stock: " + n, ok, d) for n, ok, d in stock]
        report = boot(arch, kernel, initrd, "full", offset, vcpus, out)
        for race in facts(report, "race"):
            rounds, secs, racers = race.split()
            print("vm-%s: race: %s rounds of %s racers in %s s (at most %d "
                  "rounds or %d s)" % (arch, rounds, racers, secs,
                                      RACE_ROUNDS, RACE_BUDGET))
        judge_full(report, full, syms, kallsyms_all, arch)
        results += [("full: " + n, ok, d) for n, ok, d in full]
    except Failure as e:
        results.append(("setup", False, str(e)))
    for name, ok, detail in results:
        print("%s %s%s" % ("ok  " if ok else "FAIL", name,
                           "" if ok else ": " + detail))
    passed = sum(1 for r in results if r[1])
    failed = len(results) - passed
    print("vm-%s: took %.1f s, logs in %s" % (arch, time.time() - start, out))
    print("vm-%s: %d passed, %d failed" % (arch, passed, failed))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
