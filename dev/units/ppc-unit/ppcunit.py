"""The ppc units: run target programs on the project's 32-bit big-endian
PowerPC kernel under qemu, with the redundancy driver at /dev/redun; on
one of two boards (MACHINES): mac99, one G4, or e500, up to four e500mc
cores run in parallel. Each run is one boot: an initramfs holds the
target's dynamic linker and the libraries the programs need, the init
(ppc_init.c), the board's driver and the programs, at the same paths as
here.

This module is ppc-unit's command line, with the device's settings from
dev/units/device-settings.txt. Beside it, a module a concern: parts.py
finds the kernels, drivers and init in a build tree; elf_deps.py, the
files the unit holds for the programs; cpio.py writes the initramfs that
job.py fills for the unit's init; boot.py boots the unit under qemu;
results.py reads what it reports; messages.py is what ppc-unit says."""

import errno
import math
import os
import shlex
import shutil
import sys
import textwrap

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import unit_output  # noqa: E402
from boot import (DEFAULT_MACHINE, MACHINE_VARIABLE, MACHINES, Unit,  # noqa: E402
                  run_commands)
from job import Command, guest_environment  # noqa: E402
from messages import say  # noqa: E402
from parts import check_tools, find_parts  # noqa: E402
from results import UnitFailed  # noqa: E402


ROLE_WORDS = {"active": "2", "standby": "3"}


class Setting:
    """One row of dev/units/device-settings.txt, the table of the
    device's settings that every front end takes."""

    def __init__(self, option, value, parameter, kind, low, high, help_text):
        self.option, self.value, self.parameter, self.kind = option, value, parameter, kind
        self.low, self.high, self.help = int(low), int(high), help_text


def read_settings(path=os.path.join(os.path.dirname(os.path.realpath(__file__)), "..",
                                    "device-settings.txt")):
    """The table's rows, keyed by their option with its "--"."""
    settings = {}
    with open(path, encoding="utf-8") as table:
        for line in table:
            if line.strip() and not line.lstrip().startswith("#"):
                row = Setting(*line.split(maxsplit=6))
                settings["--" + row.option] = row
    return settings


SETTINGS = read_settings()


def decimal(value, low, high):
    """value as a number within low..high, or raises ValueError. Decimal
    digits only: int() would also take " 7", "+7" and "1_000", which the
    kernel does not."""
    if not value.isascii() or not value.lstrip("-").isdigit() or value.startswith("--"):
        raise ValueError(value)
    number = int(value)
    if not low <= number <= high:
        raise ValueError(value)
    return number


def parse_setting(option, value):
    """The module parameter's value for one of SETTINGS, or raises
    ValueError: the table's ranges, which the driver's parameters take, so
    that a value never fails only at the module's load in the unit."""
    row = SETTINGS[option]
    if row.kind == "role":
        return str(decimal(ROLE_WORDS.get(value, value), row.low, row.high))
    if row.kind == "errno":
        number = getattr(errno, value, None) if value.startswith("E") else decimal(
            value, row.low, row.high)
        if not isinstance(number, int) or not row.low <= number <= row.high:
            raise ValueError(value)
        return str(number)
    return str(decimal(value, row.low, row.high))


def settings_help(column=23, width=79):
    """The settings' lines of --help, from the table."""
    lines = []
    for row in SETTINGS.values():
        head = f"  --{row.option} {row.value}"
        wrapped = textwrap.wrap(row.help, width - column)
        if len(head) + 2 > column:
            lines.append(head)
            head = ""
        lines += [head.ljust(column) + text if i == 0 else " " * column + text
                  for i, text in enumerate(wrapped)]
    return "\n".join(lines)


def parse_timeout(value):
    """Seconds, a positive finite number, or raises ValueError."""
    seconds = float(value)
    if not math.isfinite(seconds) or seconds <= 0:
        raise ValueError(value)
    return seconds


USAGE = """\
usage: ppc-unit [OPTION]... [--] PROGRAM [ARG]...
       ppc-unit [OPTION]... --shell SCRIPT
Runs a target program on a 32-bit PowerPC unit: the project's kernel booted
under qemu, with the redundancy driver at /dev/redun. The program
runs as root in the current directory, with this environment (PATH aside);
its standard output, standard error and exit status are relayed. The unit
holds the program, the target's libraries it loads, and any file named by an
absolute path in an argument or an environment value, at the same paths.

  --machine mac99|e500 the unit's board (default: $QC_PPC_UNIT_MACHINE, else
                       mac99): mac99, one G4 under qemu-system-ppc; e500, an
                       e500mc board under qemu-system-ppc64, whose processors
                       run in parallel
  --smp N              the e500 unit's processors, 1 to 4 (default 4); mac99
                       has one
  --hostname TEXT      /etc/hostname holds exactly TEXT (default: ppc-unit)
  --hostname-dir       /etc/hostname is a directory: opens, but cannot be read
  --no-hostname        there is no /etc/hostname
  --no-device          there is no /dev/redun
@SETTINGS@
  --shell SCRIPT       run each line of SCRIPT (words as sh splits them, # for
                       comments) as a command, in order, on one boot; the
                       exit status is the last command's, as with sh
  --parts DIR          the kernels, drivers and init of this build tree
                       (default: build/ppc-vm/dev/units, built when missing)
  --timeout S          power the unit off after S seconds, a positive number
                       (default 900)
  --verbose            show the console's own lines
  -h, --help           show this text

Exit status: the program's (128+N when signal N ended it); 77 when this
machine lacks the tools (the reason is printed; with CI=true, 1); 2 for
bad arguments or a --shell script that cannot be read or split; 127 when
a program is not found; 1 when the unit itself failed (its kernel crashed,
it hung, its init failed: the console's last lines are shown); 74 when
--help cannot write this text.
""".replace("@SETTINGS@", settings_help())


def refuse(text):
    say(text + " (see ppc-unit --help)")
    sys.exit(2)


def read_script(path):
    """The commands of a --shell script, as argument lists; refuses (2)
    what cannot be read or split."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as e:
        refuse("--shell %s: %s" % (path, e.strerror if isinstance(e, OSError) else e.reason))
    argvs = []
    for number, line in enumerate(text.splitlines(), 1):
        try:
            words = shlex.split(line, comments=True)
        except ValueError as e:
            refuse("--shell %s, line %d: %s" % (path, number, e))
        if words:
            argvs.append(words)
    return argvs


def parse_machine(value, where):
    if value not in MACHINES:
        refuse("bad value for %s: %s (one of %s)" % (where, value, ", ".join(MACHINES)))
    return value


def parse_cpus(value, machine):
    """The --smp value for the board, or refuses it."""
    most = MACHINES[machine].max_cpus
    if most == 1:
        refuse("--smp %s: the %s unit has one processor" % (value, machine))
    try:
        return decimal(value, 1, most)
    except ValueError:
        refuse("bad value for --smp: %s (1 to %d on the %s unit)" % (value, most, machine))


def main(argv):
    unit = Unit()
    machine, cpus = None, None
    script, parts_dir, timeout, verbose = None, None, 900, False
    args = list(argv)
    while args and args[0].startswith("-"):
        option = args.pop(0)
        if option == "--":
            break
        if option in ("-h", "--help"):
            return unit_output.write_out("ppc-unit", USAGE)
        if option in ("--no-hostname", "--hostname-dir", "--no-device", "--verbose"):
            if option == "--no-hostname":
                unit.hostname = None
            elif option == "--hostname-dir":
                unit.hostname = True
            elif option == "--no-device":
                unit.device = False
            else:
                verbose = True
            continue
        if option not in SETTINGS and option not in ("--hostname", "--shell", "--parts",
                                                     "--timeout", "--machine", "--smp"):
            refuse("unknown option " + option)
        if not args:
            refuse("%s needs a value" % option)
        value = args.pop(0)
        if option == "--machine":
            machine = parse_machine(value, option)
        elif option == "--smp":
            cpus = value
        elif option == "--hostname":
            unit.hostname = value
        elif option in SETTINGS:
            try:
                unit.params[SETTINGS[option].parameter] = parse_setting(option, value)
            except ValueError:
                refuse("bad value for %s: %s" % (option, value))
        elif option == "--shell":
            script = value
        elif option == "--parts":
            if not os.path.isdir(value):
                refuse("--parts %s: not a directory" % value)
            parts_dir = value
        else:
            try:
                timeout = parse_timeout(value)
            except ValueError:
                refuse("bad value for --timeout: %s (a positive number of seconds)" % value)
    if (script is None) == (not args):
        refuse("give either PROGRAM or --shell SCRIPT")
    if machine is None:
        machine = parse_machine(os.environ.get(MACHINE_VARIABLE) or DEFAULT_MACHINE,
                                MACHINE_VARIABLE)
    unit.machine = machine
    unit.cpus = MACHINES[machine].max_cpus if cpus is None else parse_cpus(cpus, machine)

    # The command line whole before the unit: a bad script costs no boot
    # and needs no qemu.
    argvs = read_script(script) if script is not None else [args]
    cwd, env = os.getcwd(), guest_environment()
    commands = []
    for words in argvs:
        program = os.path.abspath(words[0]) if "/" in words[0] else shutil.which(words[0])
        if program is None or not os.path.isfile(program):
            say("no program %s" % words[0])
            return 127
        commands.append(Command([program] + words[1:], cwd, env))
    check_tools(machine)
    parts = find_parts(parts_dir, machine)
    try:
        results = run_commands(parts, unit, commands, relay=True,
                               timeout=timeout, verbose=verbose)
    except UnitFailed as e:
        say(str(e))
        return 1
    return results.status[max(results.status)] if results.status else 0
