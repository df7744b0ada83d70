"""QEMU's plumbing for the VM harness: its sockets, the guest's console,
the monitor (QMP) that reads guest memory, the gdbstub that writes it,
the far end of the serial line under test, and how QEMU runs a guest."""

import json
import os
import re
import selectors
import socket
import time

from arches import ARCHES
from shell import Failure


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


def accel(arch):
    # A real KVM only: a nested software one never gets the kernel to /init.
    if arch == "x86_64" and os.access("/dev/kvm", os.R_OK | os.W_OK) and \
            (os.path.isdir("/sys/module/kvm_intel") or
             os.path.isdir("/sys/module/kvm_amd")):
        return ["-accel", "kvm", "-cpu", "host"]
    return ["-accel", "tcg"]


# The guest's vCPUs: racing opens overlap from two on; under TCG each is a
# host thread, so no more than the host's cores (and at most the arch's
# "vcpus").
def host_vcpus(arch):
    """vCPUs for the guest: the host cores this process may use, capped."""
    return max(2, min(ARCHES[arch]["vcpus"], len(os.sched_getaffinity(0))))
