"""A host command as one step of the VM harness: its output matters only
when it fails, and then it fails the run (Failure)."""

import subprocess


class Failure(Exception):
    pass


def sh(cmd, **kw):
    """Run a command; its output only matters when it fails."""
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, **kw)
    if p.returncode != 0:
        raise Failure("%s failed:\n%s" % (" ".join(cmd), p.stdout[-3000:]))
    return p.stdout
