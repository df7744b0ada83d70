#!/usr/bin/env python3
"""Debian packages of a foreign architecture, fetched and unpacked apart
from the machine's own package state: armhf for the board's cross builds
and VM, i386 for the 32-bit AddressSanitizer build.

    tools/foreign_apt.py [--arch ARCH] <dir> <package>...

puts the packages' files under <dir>/root, once: a later run with the same
packages does nothing.  ARCH is armhf unless given.  The archive is the
one the machine's own apt sources name; apt's lists and downloads stay
under <dir>.
"""

import glob
import os
import re
import shutil
import subprocess
import sys


def debian_sources():
    """The machine's own Debian archive entries: (uri, suite, comps, key)."""
    entries = []
    lists = ["/etc/apt/sources.list"] + \
        sorted(glob.glob("/etc/apt/sources.list.d/*.list"))
    for path in lists:
        if not os.path.exists(path):
            continue
        for line in open(path):
            line = line.split("#", 1)[0].strip()
            m = re.match(r"deb\s+(?:\[([^\]]*)\]\s+)?(\S+)\s+(\S+)\s+(.*)",
                         line)
            if m:
                opts = dict(o.split("=", 1) for o in (m.group(1) or "").split()
                            if "=" in o)
                entries.append((m.group(2), m.group(3), m.group(4).split(),
                                opts.get("signed-by")))
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        for stanza in re.split(r"\n\s*\n", open(path).read()):
            f = {}
            for line in stanza.splitlines():
                if line.startswith("#") or ":" not in line or line[0].isspace():
                    continue
                k, v = line.split(":", 1)
                f[k.strip().lower()] = v.strip()
            if "deb" not in f.get("types", "").split() or \
                    f.get("enabled", "yes").lower() == "no":
                continue
            key = f.get("signed-by")
            key = key if key and key.startswith("/") else None
            for uri in f.get("uris", "").split():
                for suite in f.get("suites", "").split():
                    entries.append((uri, suite, f.get("components", "").split(),
                                    key))
    # Only the Debian archive itself: it alone carries every armhf package.
    return [e for e in entries
            if e[0].rstrip("/").rsplit("/", 1)[-1] in ("debian",
                                                        "debian-security")]


class PrivateApt:
    """apt-get and apt-cache for armhf, apart from the machine's own state."""

    def __init__(self, top, failure=RuntimeError, arch="armhf"):
        self.top = top
        self.arch = arch
        self.failure = failure
        for d in ("lists/partial", "cache/archives/partial", "parts"):
            os.makedirs(os.path.join(top, d), exist_ok=True)
        status = os.path.join(top, "status")
        if not os.path.exists(status):
            open(status, "w").close()
        self.opts = []
        for k, v in (("Dir::State", top),
                     ("Dir::State::Lists", top + "/lists"),
                     ("Dir::State::status", status),
                     ("Dir::Cache", top + "/cache"),
                     ("Dir::Etc::SourceList", top + "/sources.list"),
                     ("Dir::Etc::SourceParts", top + "/parts"),
                     ("APT::Architecture", arch),
                     ("APT::Architectures", arch),
                     ("APT::Sandbox::User", "root"),
                     ("Acquire::Languages", "none")):
            self.opts += ["-o", "%s=%s" % (k, v)]

    def update(self):
        entries = debian_sources()
        if not entries:
            raise self.failure("no Debian archive in /etc/apt/sources*")
        with open(os.path.join(self.top, "sources.list"), "w") as f:
            for uri, suite, comps, key in entries:
                opt = "arch=" + self.arch + (" signed-by=" + key if key else "")
                f.write("deb [%s] %s %s %s\n" % (opt, uri, suite,
                                                 " ".join(comps)))
        self.sh(["apt-get", "-q"] + self.opts + ["update"])

    def depends(self, pkg):
        out = self.sh(["apt-cache"] + self.opts + ["depends", pkg])
        return re.findall(r"^\s*Depends: (\S+)", out, re.M)

    def sh(self, cmd, **kw):
        p = subprocess.run(cmd, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, **kw)
        if p.returncode != 0:
            raise self.failure("%s failed:\n%s" % (" ".join(cmd),
                                                    p.stdout[-3000:]))
        return p.stdout

    def download(self, pkgs, into):
        self.sh(["apt-get", "-q"] + self.opts + ["download"] + pkgs, cwd=into)


def fetch(top, pkgs, arch="armhf"):
    root = os.path.join(top, "root")
    stamp = os.path.join(top, "packages")
    want = " ".join(sorted(pkgs)) + "\n"
    if os.path.exists(stamp) and open(stamp).read() == want:
        return root
    apt = PrivateApt(os.path.join(top, "apt"), arch=arch)
    apt.update()
    debs = os.path.join(top, "debs")
    shutil.rmtree(debs, ignore_errors=True)
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(debs)
    apt.download(pkgs, debs)
    for deb in sorted(glob.glob(os.path.join(debs, "*.deb"))):
        apt.sh(["dpkg-deb", "-x", deb, root])
    with open(stamp, "w") as f:
        f.write(want)
    return root


if __name__ == "__main__":
    args = sys.argv[1:]
    arch = "armhf"
    if args[:1] == ["--arch"] and len(args) > 1:
        arch, args = args[1], args[2:]
    if len(args) < 2:
        sys.exit(__doc__)
    try:
        print(fetch(os.path.abspath(args[0]), args[1:], arch))
    except RuntimeError as e:
        sys.exit("foreign_apt: %s" % e)
