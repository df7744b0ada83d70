"""What the guests boot with, built against the guest's kernel: the LED
module and its start-up program, the emulated board's module, the guest
test programs and boardcheck, and the initramfs that holds them."""

import concurrent.futures
import glob
import gzip
import lzma
import os
import re
import shutil
import subprocess

from arches import ARCHES
from kernels import image_vermagic, vermagic
from shell import Failure, sh

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
GUEST = os.path.join(os.path.dirname(HERE), "guest")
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
