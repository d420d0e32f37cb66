"""Finding the parts of a unit in a build tree (the boards' kernels and
drivers, and the init), building them on first use, and the tools that
this machine needs to make a unit of them."""

import os
import shutil
import subprocess
import sys

from boot import MACHINES
from elf_deps import READELF, TARGET_LIB
from messages import say, unavailable


SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
# Where a plain `cmake --build --preset ppc-vm` leaves the kernels, the
# drivers and the init.
DEFAULT_PARTS = os.path.join(SOURCE_DIR, "build", "ppc-vm", "dev", "units")


class Parts:
    """The kernel and the driver of one board, and the init, of one build
    tree."""

    def __init__(self, top, machine):
        self.kernel = os.path.join(top, "kernel", machine, "vmlinux")
        self.driver = os.path.join(top, "redun-drv", machine, "redun.ko")
        self.init = os.path.join(top, "ppc-unit", "ppc-init")

    def missing(self):
        return [p for p in (self.kernel, self.driver, self.init) if not os.path.isfile(p)]


def find_parts(top, machine):
    if top is None:
        top = os.environ.get("QC_PPC_UNIT_PARTS", DEFAULT_PARTS)
    parts = Parts(top, machine)
    if parts.missing() and top == DEFAULT_PARTS:
        build_default_parts(machine)
    if parts.missing():
        unavailable("missing " + ", ".join(parts.missing()) +
                    " (build them with: cmake --preset ppc-vm && "
                    "cmake --build --preset ppc-vm --target ppc-unit-parts)")
    return parts


def build_default_parts(machine):
    """First use from a source tree: builds the parts in build/ppc-vm."""
    check_tools(machine)
    if not os.path.isfile("/usr/src/linux-source-6.1.tar.xz"):
        unavailable("no kernel source: install linux-source-6.1")
    say("building the kernels, the drivers and the init in build/ppc-vm (once)")
    out = sys.stderr.fileno()
    for cmd in (["cmake", "--preset", "ppc-vm"],
                ["cmake", "--build", "--preset", "ppc-vm", "--target", "ppc-unit-parts"]):
        if subprocess.run(cmd, cwd=SOURCE_DIR, stdout=out).returncode != 0:
            say("building the parts failed: " + " ".join(cmd))
            sys.exit(1)


def check_tools(machine):
    # Debian's qemu-system-ppc package holds both qemu binaries.
    for tool, package in ((MACHINES[machine].qemu, "qemu-system-ppc"),
                          (READELF, "binutils-powerpc-linux-gnu")):
        if shutil.which(tool) is None:
            unavailable("no %s (install %s)" % (tool, package))
    if not os.path.isfile(os.path.join(TARGET_LIB, "ld.so.1")):
        unavailable("no target libraries in %s (install libc6-powerpc-cross)" % TARGET_LIB)
