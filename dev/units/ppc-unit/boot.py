"""The qemu boot: the boards a unit runs on, what a unit is made of, and
one boot of it that runs a list of commands."""

import os
import subprocess
import sys
import tempfile
import threading

from job import MARK, make_initramfs
from results import Results, UnitFailed, unit_failure


class Machine:
    """A board the unit boots: its qemu, the arguments that make it, the
    kernel's console, and how many processors it may have."""

    def __init__(self, qemu, args, console, max_cpus):
        self.qemu, self.args, self.console, self.max_cpus = qemu, args, console, max_cpus


MACHINES = {
    # OpenBIOS boots the kernel; the board takes one processor.
    "mac99": Machine("qemu-system-ppc", ["-M", "mac99", "-vga", "none"], "ttyPZ0", 1),
    # qemu-system-ppc64 runs the vCPUs of this 32-bit board on threads of
    # their own; qemu-system-ppc would run them in turn on one.
    "e500": Machine("qemu-system-ppc64", ["-M", "ppce500", "-cpu", "e500mc"], "ttyS0", 4),
}
DEFAULT_MACHINE = "mac99"
# A test preset chooses its unit's board here, since the test commands it
# runs were fixed when the build was configured.
MACHINE_VARIABLE = "QC_PPC_UNIT_MACHINE"


class Unit:
    """What a unit is made of: its board and processors, its /etc/hostname
    and its device's settings."""

    def __init__(self, machine=DEFAULT_MACHINE, cpus=None):
        self.machine = machine
        self.cpus = MACHINES[machine].max_cpus if cpus is None else cpus
        self.hostname = "ppc-unit\n"  # None: no file; True: a directory
        self.device = True
        self.params = {}


def boot(parts, unit, initramfs, timeout, on_line):
    """Boots the unit; calls on_line(bytes) for each report line. Returns
    the console's other lines and whether the run ended in time."""
    machine = MACHINES[unit.machine]
    # panic=-1 with -no-reboot: a kernel that panics (an oops too) ends
    # the run at once, rather than at the timeout.
    cmd = [machine.qemu] + machine.args + [
        "-smp", str(unit.cpus), "-m", "512", "-kernel", parts.kernel, "-initrd", initramfs,
        "-append", "console=%s loglevel=1 rdinit=/init panic=-1 oops=panic" % machine.console,
        "-nographic", "-nic", "none", "-monitor", "none", "-serial", "stdio", "-no-reboot"]
    console = []
    with subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as qemu:
        timer = threading.Timer(timeout, qemu.kill)
        timer.start()
        try:
            for raw in qemu.stdout:
                line = raw.rstrip(b"\r\n")
                at = line.find(MARK)
                if at >= 0:
                    on_line(line[at + len(MARK):])
                else:
                    console.append(line)
            err = qemu.stderr.read()
            qemu.wait()
        finally:
            in_time = timer.is_alive()
            timer.cancel()
    if err:
        console.append(err.rstrip())
    return console, in_time


def run_commands(parts, unit, commands, relay=False, timeout=900, verbose=False):
    """Runs the commands on one boot; returns the Results, or raises
    UnitFailed."""
    with tempfile.TemporaryDirectory(prefix="ppc-unit.") as tmp:
        initramfs = os.path.join(tmp, "initramfs.cpio")
        make_initramfs(initramfs, parts, unit, commands)
        results = Results(relay)
        console, in_time = boot(parts, unit, initramfs, timeout, results)
    if verbose:
        sys.stderr.write("\n".join(l.decode(errors="replace") for l in console) + "\n")
    failure = unit_failure(results, console, in_time, timeout)
    if failure:
        raise UnitFailed(failure)
    return results
