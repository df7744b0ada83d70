#!/usr/bin/env python3
"""The compass calibration against power cuts, in Debian's own kernel.

    tests/vm/host/powercut.py x86_64|arm <builddir> [--cuts N] [--seed S] [--bridge FILE]

A virtual disk holds an ext4 file system (mkfs.ext4's defaults: the
journal in ordered mode), mounted on the guest's /etc.  Each boot reads
the calibration file as the last cut left it, then calibrates again and
again against the emulated board's compass driver (fakeboard.ko), whose
words move on by a step with every calibration, reporting each
calibration's words before it starts and each one that returned 0.  The
host cuts the power at a random moment of that loop: QEMU is killed at
once (SIGKILL), and the next boot on the same disk reports what the file
then holds.  A cut passes only when the file holds exactly five values,
the words of the last calibration reported done or those of the one in
flight at the cut: never empty, cut short, mixed or older (after the
values, only blanks or zero bytes, see judge()).

The two ways the library stores the words take turns on the one disk:
the rename (root, /etc writable) and the in-place rewrite (an app that
may write its file but create nothing in /etc).  The cut moments and the words come
from one seed, printed, so a failing run can be replayed with --seed.

Both of tests/vm/host/run.py's guests: x86-64 (the machine's own Debian kernel)
and ARMv7 (Debian's armmp kernel, fetched as tests/vm/host/run.py fetches it, and
booted under TCG, some 15 to 20 s a boot: the soak's place, not the test
run's).

What a kill loses: QEMU runs the disk with cache=writeback, so every write
the guest has submitted and QEMU has completed is in the host's page
cache, which outlives QEMU; what a cut loses is what the guest still held
in its own memory (its page cache, the journal's open transaction) and
writes not yet completed.  That is a power cut of a disk that keeps what
it acknowledged (or flushes its cache when told, as ext4 tells it at each
fsync and journal commit); a disk that loses acknowledged writes or tears
a sector is not modelled.
"""

import argparse
import gzip
import os
import random
import re
import selectors
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
GUEST = os.path.join(os.path.dirname(HERE), "guest")
BRIDGE = os.path.join(REPO, "bridges", "magsense", "jni", "magsense.cpp")
BRIDGE_INC = os.path.join(REPO, "bridges", "common")
CAL_NAME = "compass_cal_data.txt"
TEMP_NAME = CAL_NAME + ".new"
APP_UID = 1000

# Each guest: its modules beyond the kernel image, their dependencies
# found in modules.dep (the virtual disk's transport and driver, ext4 and
# the checksum it asks for), its console and the disk's QEMU device.
GUESTS = {
    "x86_64": {
        "modules": ["virtio_pci", "virtio_blk", "crc32c_generic", "ext4"],
        "console": "ttyS0",
        "disk": ["-drive", "file={img},format=raw,if=virtio,cache=writeback"],
    },
    "arm": {
        "modules": ["virtio_mmio", "virtio_blk", "crc32c_generic", "ext4"],
        "console": "ttyAMA0",
        "disk": ["-drive", "file={img},format=raw,if=none,id=disk,"
                 "cache=writeback", "-device", "virtio-blk-device,drive=disk"],
    },
}
# How long QEMU may take: to the first report (the boot), then between
# two reports.  Generous for a loaded 2-core host under TCG.
FIRST_REPORT_LIMIT = 180
STEP_LIMIT = 30
# The cut comes this many seconds (uniformly drawn) after the loop's
# first report: a calibration takes its 200 ms pause and a few syncs, so
# the cuts fall across several calibrations and every step of one.
CUT_WINDOW = 1.5
PATHS = ("rename", "inplace")
INITIAL = (0x1111, 0x2222, 0x3333, 0x4444, 0x5555)

# The VM harness beside it: its kernels, builds and QEMU settings.
sys.path.insert(0, HERE)
import builds  # noqa: E402
import kernels  # noqa: E402
from arches import ARCHES  # noqa: E402
from qemu import Console, accel  # noqa: E402
from shell import Failure, sh  # noqa: E402


def words_text(words):
    """The text the library writes: each word sign-extended, in hex."""
    return " ".join("%x" % (w | 0xFFFF0000 if w & 0x8000 else w)
                    for w in words)


# --- builds ----------------------------------------------------------------

def module_order(moddir, release, names):
    dep = os.path.join(moddir, "modules.dep")
    if not os.path.exists(dep):
        # A kernel unpacked from its package has none: depmod writes it.
        if not shutil.which("depmod"):
            raise Failure("no depmod (package kmod)")
        sh(["depmod", "-b", moddir[:-len("/lib/modules/" + release)], release])
    deps = {}
    for line in open(os.path.join(moddir, "modules.dep")):
        path, _, rest = line.partition(":")
        deps[path] = rest.split()
    by_name = {os.path.basename(p).split(".ko")[0].replace("-", "_"): p
               for p in deps}
    order = []

    def need(path):
        if path in order:
            return
        for d in deps[path]:
            need(d)
        order.append(path)

    for n in names:
        if n not in by_name:
            raise Failure("no module %s under %s" % (n, moddir))
        need(by_name[n])
    return order


def pvh_kernel(vmlinuz, out):
    """The image's kernel unpacked: QEMU starts its ELF at the PVH entry,
    which spares the guest unpacking the xz image under TCG (half of each
    boot)."""
    elf = os.path.join(out, "vmlinux")
    if os.path.exists(elf) and os.path.getmtime(elf) >= os.path.getmtime(vmlinuz):
        return elf
    import lzma
    data = open(vmlinuz, "rb").read()
    at = data.find(b"\xfd7zXZ\x00")
    if at < 0:
        return vmlinuz
    image = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[at:])
    if not image.startswith(b"\x7fELF"):
        return vmlinuz
    with open(elf + ".part", "wb") as f:
        f.write(image)
    os.rename(elf + ".part", elf)
    return elf


def build(arch, builddir, out, bridge):
    if arch == "x86_64":
        kernel = dict(kernels.host_kernel())
        kernel["boot"] = pvh_kernel(kernel["vmlinuz"], out)
    else:
        # The kernel tree tests/vm/host/run.py keeps, fetched once for both.
        kernel = dict(kernels.arm_kernel(os.path.join(builddir, "arm")))
        kernel["boot"] = kernel["vmlinuz"]
    board_ko = builds.build_board_module(arch, kernel, out)
    cxx = ARCHES[arch]["cross"] + "g++"
    inc = builds.jni_include()
    obj = os.path.join(out, "magsense.o")
    sh([cxx, "-std=c++11", "-O2", "-Wall", "-I" + BRIDGE_INC] + inc +
       ["-c", bridge, "-o", obj])
    exe = os.path.join(out, "caltest")
    sh([cxx, "-std=c++17", "-O2", "-Wall", "-Wextra", "-Werror", "-static"]
       + inc + [os.path.join(GUEST, "caltest.cpp"), obj, "-o", exe])

    root = os.path.join(out, "initramfs")
    shutil.rmtree(root, ignore_errors=True)
    for d in ("bin", "dev", "proc", "sys", "etc", "modules"):
        os.makedirs(os.path.join(root, d))
    shutil.copy(kernel["busybox"], os.path.join(root, "bin", "busybox"))
    shutil.copy(os.path.join(GUEST, "powercut-init"), os.path.join(root, "init"))
    shutil.copy(exe, root)
    shutil.copy(board_ko, root)
    order = []
    for path in module_order(kernel["modules"], kernel["release"],
                             GUESTS[arch]["modules"]):
        name = os.path.basename(path)
        src = os.path.join(kernel["modules"], path)
        data = open(src, "rb").read()
        if name.endswith(".xz"):
            import lzma
            data, name = lzma.decompress(data), name[:-3]
        with open(os.path.join(root, "modules", name), "wb") as f:
            f.write(data)
        order.append(name)
    with open(os.path.join(root, "modules", "order"), "w") as f:
        f.write("\n".join(order) + "\n")
    for f in ("bin/busybox", "init", "caltest"):
        os.chmod(os.path.join(root, f), 0o755)
    names = sorted(os.path.relpath(os.path.join(d, n), root)
                   for d, dirs, files in os.walk(root) for n in dirs + files)
    cpio = subprocess.run(["cpio", "--quiet", "-o", "-H", "newc", "-R", "0:0"],
                          cwd=root, check=True, input="\n".join(names).encode(),
                          stdout=subprocess.PIPE).stdout
    initrd = os.path.join(out, "initramfs.cpio.gz")
    with gzip.open(initrd, "wb", compresslevel=1) as f:
        f.write(cpio)
    return kernel, initrd


def make_disk(out):
    """A fresh ext4 image holding /etc with the first calibration file."""
    if not shutil.which("mkfs.ext4"):
        raise Failure("no mkfs.ext4 (package e2fsprogs)")
    src = os.path.join(out, "etc")
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(src)
    cal = os.path.join(src, CAL_NAME)
    with open(cal, "w") as f:
        f.write(words_text(INITIAL))
    os.chmod(cal, 0o644)
    os.chmod(src, 0o755)
    img = os.path.join(out, "disk.img")
    if os.path.exists(img):
        os.unlink(img)
    sh(["mkfs.ext4", "-q", "-F", "-E", "root_owner=0:0", "-d", src, img, "32M"])
    return img


# --- the VM ----------------------------------------------------------------

def boot(arch, kernel, initrd, img, append, cut_after, log):
    """Boots once on img; with cut_after, kills QEMU that many seconds
    after the loop's first report.  Returns the guest's VMT lines and
    whether it was cut."""
    guest = GUESTS[arch]
    cmd = ARCHES[arch]["qemu"] + ["-smp", "1"] + accel(arch) + [
        "-nodefaults", "-no-reboot", "-nic", "none", "-display", "none",
        "-monitor", "none", "-serial", "stdio"] + \
        [a.format(img=img) for a in guest["disk"]] + [
        "-kernel", kernel["boot"], "-initrd", initrd,
        "-append", "console=%s quiet panic=-1 %s" % (guest["console"],
                                                     append)]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=log)
    started = time.time()
    deadline = started + FIRST_REPORT_LIMIT
    cut_at = None
    lines, cut = [], False
    console = Console(lambda text: log.write(text.encode()), started)
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    try:
        while True:
            now = time.time()
            if cut_at is not None and now >= cut_at:
                proc.kill()
                cut = True
                break
            if now >= deadline:
                raise Failure("no report within %d s (%s)" % (
                    now - started, lines[-1] if lines else "none yet"))
            wait = min(deadline, cut_at or deadline) - now
            if not sel.select(wait):
                continue
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            for line in console.take_in(chunk):
                lines.append(line)
                deadline = time.time() + STEP_LIMIT
                if line.startswith("next 0 ") and cut_after is not None:
                    cut_at = time.time() + cut_after
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        sel.close()
    return lines, cut


def file_of(lines):
    """The calibration file's text as the boot found it, and /etc's names."""
    text = names = None
    for line in lines:
        if line.startswith("file "):
            h = line[5:]
            text = None if h == "none" else bytes.fromhex(h).decode("latin-1")
        if line.startswith("etc"):
            names = line[4:].split()
    return text, names


def words_found(text):
    """The file's values: a zero byte ends a value as a blank does (the
    truncate of the in-place rewrite zeroes the old tail in the page it
    then writes)."""
    return text.replace("\0", " ").split()


def judge(text, allowed):
    """'' when the file holds exactly one of the allowed calibrations."""
    if text is None:
        return "no calibration file"
    # After the fifth value, blanks (the in-place rewrite's, until its
    # cut) or zero bytes: a cut while the in-place rewrite grows a file
    # can find the new size but not yet the blanks (ordered mode orders
    # no data within a block already allocated), and the file reads as
    # the old words all the same.
    if not re.fullmatch(r"[0-9a-f]{1,8}( [0-9a-f]{1,8}){4}[ \0]*", text):
        return "not exactly five values: %r" % text
    if words_found(text) not in [words_text(w).split() for w in allowed]:
        return "the words %r are none of %s" % (
            text.strip(), " or ".join(repr(words_text(w)) for w in allowed))
    return ""


def run_cuts(arch, kernel, initrd, out, rng, cuts, log):
    """The cuts, the paths taking turns on one disk (so that each also
    meets what a cut of the other left); one boot more judges the last."""
    img = make_disk(out)
    state = INITIAL       # what the file held when the last boot began
    allowed = [INITIAL]
    tally = {p: {"cuts": 0, "survived": 0, "done": 0, "stale": 0, "zeros": 0}
             for p in PATHS}
    failures = []
    path = None
    for n in range(cuts + 1):
        base = [rng.randrange(0x10000) for _ in range(5)]
        step = rng.randrange(1, 0x1000) | 1
        cut_after = rng.uniform(0, CUT_WINDOW) if n < cuts else None
        mode = "run" if n < cuts else "check"
        cut_path, path = path, PATHS[n % len(PATHS)]
        append = "calmode=%s calpath=%s calbase=%s calstep=%d" % (
            mode, path, ",".join("%x" % b for b in base), step)
        lines, cut = boot(arch, kernel, initrd, img, append, cut_after, log)
        text, names = file_of(lines)
        bad = [l for l in lines if l.startswith("failed")]
        if bad:
            raise Failure("boot %d (%s): %s" % (n, path, "; ".join(bad)))
        # The previous cut, judged by what this boot found.
        why = judge(text, allowed)
        if n == 0 and why:
            raise Failure("the first boot found %s" % why)
        if n > 0:
            t = tally[cut_path]
            if why:
                failures.append("cut %d (%s): %s" % (n, cut_path, why))
            else:
                t["survived"] += 1
            t["stale"] += TEMP_NAME in (names or [])
            t["zeros"] += "\0" in (text or "")
        if names is None or not set(names) <= {CAL_NAME, TEMP_NAME}:
            failures.append("cut %d: /etc holds %s" % (n, names))
        if not why:
            state = next(w for w in allowed
                         if words_text(w).split() == words_found(text))
        if mode == "check":
            break
        if not cut:
            raise Failure("boot %d (%s) ended before its cut: %s" % (
                n, path, lines[-3:]))
        nexts, done = {}, set()
        for l in lines:
            f = l.split()
            if f[0] == "next":
                nexts[int(f[1])] = tuple(int(x, 16) for x in f[2:7])
            elif f[0] == "done":
                done.add(int(f[1]))
        tally[path]["cuts"] += 1
        tally[path]["done"] += len(done)
        last_done = max(done) if done else None
        allowed = [nexts[last_done] if last_done is not None else state]
        flight = max(nexts) if nexts else None
        if flight is not None and flight not in done:
            allowed.append(nexts[flight])
    return tally, failures


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("arch", choices=sorted(GUESTS))
    ap.add_argument("builddir")
    ap.add_argument("--cuts", type=int, default=3,
                    help="power cuts in all, the paths taking turns")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--bridge", default=BRIDGE,
                    help="the compass bridge's source (default: the library's)")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    builddir = os.path.abspath(args.builddir)
    out = os.path.join(builddir, "powercut" if args.arch == "x86_64"
                       else "powercut-" + args.arch)
    os.makedirs(out, exist_ok=True)
    print("power cuts: seed %d (replay: tests/vm/host/powercut.py %s %s --cuts %d --seed %d)"
          % (seed, args.arch, args.builddir, args.cuts, seed), flush=True)
    started = time.time()
    try:
        kernel, initrd = build(args.arch, builddir, out, args.bridge)
        rng = random.Random(seed)
        with open(os.path.join(out, "console.log"), "wb") as log:
            tally, failures = run_cuts(args.arch, kernel, initrd, out, rng,
                                       args.cuts, log)
        for path in PATHS:
            t = tally[path]
            print("%-8s %d cuts, %d survived; %d calibrations reported done; "
                  "a stale temporary file after %d cuts, zero bytes after the "
                  "words after %d" % (path, t["cuts"], t["survived"], t["done"],
                                      t["stale"], t["zeros"]))
        for f in failures:
            print("  FAILED " + f)
        ok = not failures and sum(t["survived"] for t in tally.values()) == args.cuts
    except Failure as e:
        print("FAILED: %s" % e)
        print("the console: %s" % os.path.join(out, "console.log"))
        return 1
    print("%s in %.0f s (seed %d)" % ("all cuts survived" if ok else "FAILED",
                                      time.time() - started, seed))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
