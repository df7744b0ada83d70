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
         every bridge against them (boardtest.cpp, tests/kit/kernel_answers.h), and
         boardcheck --open over the whole board.

Both modules are built with W=1 and sparse (C=2): any warning fails.

Each boot ends with the start-up script, boardcheck's verdicts on the LED
node (module loaded, not loaded, 247 held), then corelamp-start in a
chroot that holds no shell tools (starttest.c).  The guest reports on the
serial console ("VMT ..." lines, see guest/init and guest/report.h);
this script judges them and reads the module's port through QMP.  The
armhf kernel, headers and busybox come from the machine's own Debian
mirror through a private apt tree under <builddir>/arm/debian, kept
there for later runs (delete that directory to refresh it).

The harness, one concern a file beside this one (powercut.py uses it
too): arches.py the two guests, kernels.py their kernels, builds.py what
they boot with, qemu.py QEMU's plumbing, boot.py one boot and the
guest's requests, judges.py the verdicts on its report; shell.py runs a
host command as one of the steps.
"""

import os
import sys
import time

import builds
import judges
from arches import ARCHES
from boot import RACE_BUDGET, RACE_ROUNDS, boot
from kernels import arm_kernel, host_kernel
from qemu import accel, host_vcpus
from shell import Failure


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
        ko, starter, syms = builds.build_module(arch, kernel, out)
        board_ko = builds.build_board_module(arch, kernel, out)
        offset = syms["corelamp_port"][1]
        tests = builds.build_guest_tests(arch, out)
        serial = builds.build_serialtest(arch, kernel, out)
        initrd = builds.build_initramfs(kernel, ko, board_ko, starter, tests,
                                        out, serial)
        # Without it kallsyms lists a module's functions only.
        kallsyms_all = "CONFIG_KALLSYMS_ALL=y\n" in open(
            os.path.join(kernel["kdir"], ".config")).read()
        vcpus = host_vcpus(arch)
        print("vm-%s: kernel %s, corelamp_port at .bss+%#x, %s, %d vCPUs"
              % (arch, kernel["release"], offset, " ".join(accel(arch)),
                 vcpus))
        stock, full = [], []
        judges.judge_stock(boot(arch, kernel, initrd, "stock", offset, vcpus,
                                out), stock)
        results += [("stock: " + n, ok, d) for n, ok, d in stock]
        report = boot(arch, kernel, initrd, "full", offset, vcpus, out)
        for race in judges.facts(report, "race"):
            rounds, secs, racers = race.split()
            print("vm-%s: race: %s rounds of %s racers in %s s (at most %d "
                  "rounds or %d s)" % (arch, rounds, racers, secs,
                                      RACE_ROUNDS, RACE_BUDGET))
        judges.judge_full(report, full, syms, kallsyms_all, arch)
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
