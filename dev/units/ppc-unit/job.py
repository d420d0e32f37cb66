"""The job protocol with the unit's init (ppc_init.c): the initramfs it
boots with, holding /unit/job, the commands it runs; and the mark that
starts each line it reports on the console."""

import os
import stat

from cpio import Initramfs
from elf_deps import collect, files_named


MARK = b"@@qc "


class Command:
    def __init__(self, argv, cwd, env):
        self.argv, self.cwd, self.env = argv, cwd, env


def guest_environment(extra=None):
    """What a program sees in the unit: this environment, without what
    belongs to this machine's own programs and paths."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PATH", "LD_LIBRARY_PATH", "TMPDIR", "TMP", "TEMP")}
    env["PATH"] = "/usr/bin:/bin"
    env["HOME"] = "/root"
    env.update(extra or {})
    return env


def hexed(text):
    return os.fsencode(text).hex()


def make_initramfs(path, parts, unit, commands):
    job = []
    params = " ".join("%s=%s" % kv for kv in sorted(unit.params.items()))
    job.append("module " + hexed(params) if params else "module")
    if not unit.device:
        job.append("no-device")
    for c in commands:
        job.append("cmd")
        job.append("cwd " + hexed(c.cwd))
        job += ["env " + hexed("%s=%s" % kv) for kv in sorted(c.env.items())]
        job += ["arg " + hexed(a) for a in c.argv]
        job.append("run")

    with open(path, "wb") as out:
        cpio = Initramfs(out)
        cpio.node("/dev/console", 5, 1)
        cpio.node("/dev/null", 1, 3)
        for d in ("/etc", "/root", "/usr/bin", "/bin", "/tmp", "/proc", "/sys"):
            cpio.directory(d)
        if unit.hostname is True:
            cpio.directory("/etc/hostname")
        elif unit.hostname is not None:
            cpio.file("/etc/hostname", os.fsencode(unit.hostname), 0o644)
        with open(parts.init, "rb") as f:
            cpio.file("/init", f.read())
        with open(parts.driver, "rb") as f:
            cpio.file("/unit/redun.ko", f.read(), 0o644)
        cpio.file("/unit/job", ("\n".join(job) + "\n").encode(), 0o644)
        for c in commands:
            cpio.directory(c.cwd)
        files, links = collect(files_named(commands))
        for inside, here in sorted(files.items()):
            with open(here, "rb") as f:
                cpio.file(inside, f.read(), stat.S_IMODE(os.stat(here).st_mode))
        # The unit's own layout wins: a link here at /bin or /lib (a merged
        # /usr) would hide what the unit holds there.
        for link, target in sorted(links.items()):
            if link not in cpio.dirs and link not in files:
                cpio.symlink(link, target)
        cpio.finish()
