"""The guests' kernels: Debian's amd64 image and headers as installed
here, Debian's armmp image and headers and armhf busybox unpacked into
the build tree; and a module's vermagic, which must be the image's."""

import glob
import lzma
import os
import re
import shutil
import sys

from shell import Failure, sh

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(REPO, "tools"))
from foreign_apt import PrivateApt  # noqa: E402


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
