"""One boot of a guest: QEMU started, the guest's reports taken in as
they come (facts, results, kernel log lines), and its requests answered
(the LED module's port read or seeded, bytes sent to or expected at the
serial line's far end); the report handed to the judges."""

import os
import selectors
import subprocess
import time

from arches import ARCHES
from qemu import Console, FarEnd, Gdb, Qmp, accel
from shell import Failure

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


def boot(arch, kernel, initrd, mode, port_offset, vcpus, out):
    """Boot once; returns the guest's report and the port reads."""
    cfg = ARCHES[arch]
    append = "console=%s quiet panic=-1 vmtest=%s vmrounds=%d vmbudget=%d" \
        % (cfg["console"], mode, RACE_ROUNDS, RACE_BUDGET)
    append += " vmuart=" + cfg["uart"]
    if cfg.get("early_console"):
        append += " " + cfg["early_console"]
    if cfg.get("report_modules"):
        append += " vmreports=%s vmreportport=%s" % (",".join(
            os.path.basename(m) for m in cfg["report_modules"]),
            cfg["report_port"])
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
              "end": False, "timeout": None, "early": None, "exit": None}
    # Each console line is logged with the seconds since QEMU started.
    log = open(os.path.join(out, "serial-%s.log" % mode), "w")
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=log)
    started = time.time()
    # The limit moves with the guest's progress, see STEP_LIMIT.
    deadline = started + FIRST_REPORT_LIMIT
    last, last_at = "QEMU's start", started
    ended = None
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
                # QEMU is ending: its status tells a power-off or a
                # reset (with -no-reboot, as panic=-1 makes of a panic)
                # from a crash.
                ended = time.time()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    pass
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
    if ended is not None:
        report["exit"] = "QEMU exited with status %d after %.1f s" % (
            proc.returncode, ended - started)
    print("vm-%s: %s boot took %.1f s" % (arch, mode, time.time() - started))
    return report
