"""The judges of a boot's report: what the guest said, held against what
the LED module, the start-up program and script, boardcheck, the
emulated board's module and the serial line must do; each verdict a
(name, passed, detail) result."""

import re

from arches import ARCHES

EBUSY = 16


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
                     else "no end line: %s" % report["exit"]) +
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
