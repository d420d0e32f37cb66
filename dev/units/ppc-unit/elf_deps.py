"""The files a unit holds for its commands: those the commands name, the
target libraries that ELF ones load, and the links on the way to each."""

import os
import subprocess

from messages import say


TARGET_LIB = "/usr/powerpc-linux-gnu/lib"
READELF = "powerpc-linux-gnu-readelf"


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def is_target_elf(path):
    """32-bit, big-endian, PowerPC (e_machine 20)."""
    with open(path, "rb") as f:
        head = f.read(20)
    return head[:6] == b"\x7fELF\x01\x02" and head[18:20] == b"\x00\x14"


def dynamic_info(path):
    """NEEDED names and RUNPATH/RPATH directories of a target ELF file, or
    None when it is not one."""
    if not is_target_elf(path):
        return None
    out = subprocess.run([READELF, "-dW", path], capture_output=True, text=True)
    if out.returncode != 0:
        return None
    needed, dirs = [], []
    for line in out.stdout.splitlines():
        if "(NEEDED)" in line:
            needed.append(line.split("[", 1)[1].rstrip("]"))
        elif "(RUNPATH)" in line or "(RPATH)" in line:
            for d in line.split("[", 1)[1].rstrip("]").split(":"):
                dirs.append(d.replace("$ORIGIN", os.path.dirname(path)))
    return needed, dirs


def links_on(path, links):
    """Adds to links ({link: target}) the symbolic links met on the way
    from path to its file, so that the unit finds the file by the name
    given here, and a program runs as named."""
    pending, hops = [os.path.abspath(path)], 0
    while pending and hops < 40:
        rest = pending.pop().strip("/").split("/")
        head = "/"
        for i, part in enumerate(rest):
            if part in ("", "."):
                continue
            if part == "..":
                head = os.path.dirname(head)
                continue
            here = os.path.join(head, part)
            if os.path.islink(here):
                hops += 1
                links[here] = os.readlink(here)
                pending.append(os.path.join(head, links[here], *rest[i + 1:]))
                break
            head = here


def collect(paths):
    """Every file the commands need: the given ones and, for ELF files, the
    libraries they load, as (path in the unit, path here); and the links
    that lead to them, as {link: target}. Each file is at its real path."""
    files, links, seen = {}, {}, set()
    todo = list(paths)
    while todo:
        named = todo.pop()
        links_on(named, links)
        path = os.path.realpath(named)
        if path in seen:
            continue
        seen.add(path)
        files[path] = path
        info = dynamic_info(path)
        if info is None:
            continue
        needed, dirs = info
        for name in needed:
            for d in dirs + [TARGET_LIB]:
                candidate = os.path.join(d, name)
                if os.path.isfile(candidate):
                    if d == TARGET_LIB:
                        files["/lib/" + name] = os.path.realpath(candidate)
                        todo.append(candidate)
                    else:
                        todo.append(candidate)
                    break
            else:
                say("warning: %s needs %s, found nowhere" % (path, name))
    return files, links


def files_named(commands):
    """The programs, any existing file named by an argument or an
    environment value (LD_PRELOAD's library, a fixture), and those listed
    in PROGRAM.unit-files."""
    named = []
    for c in commands:
        words = list(c.argv[1:]) + [v for v in c.env.values()]
        named.append(c.argv[0])
        # Programs that a test program runs by paths of its own.
        listed = c.argv[0] + ".unit-files"
        if os.path.isfile(listed):
            with open(listed) as f:
                words += [line.strip() for line in f if line.strip()]
        for w in words:
            for part in w.replace(":", " ").split():
                # This machine's own programs and libraries stay out.
                if os.path.isabs(part) and os.path.isfile(part) and (
                        not is_elf(part) or is_target_elf(part)):
                    named.append(part)
    return named
