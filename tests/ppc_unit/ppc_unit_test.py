"""dev/units/ppc-unit/ppc-unit from the outside.

options PPC_UNIT: bad command lines, each refused with status 2 and one
line on stderr before any unit is made, so this needs no qemu.
help PPC_UNIT: --help whose text cannot be written (a full disk, a closed
standard output) exits 74 with one line on stderr, never a traceback.
symlink PPC_UNIT PARTS PROGRAM: a target program named through symbolic
links (a relative one, then a link to its directory) runs, on a real boot.
hang PPC_UNIT PARTS REDUN_ROLE: a unit whose program never ends is powered
off at --timeout and reported as hung, with the console's last lines, not
as the program's failure.
"""

import os
import subprocess
import sys
import tempfile


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, errors="replace",
                          timeout=600, **kw)


def options(ppc_unit):
    with tempfile.TemporaryDirectory(prefix="ppc-unit-test.") as tmp:
        def script(name, data):
            path = os.path.join(tmp, name)
            with open(path, "wb") as f:
                f.write(data)
            return path

        unclosed = script("unclosed", b"# a comment\n/bin/true 'no end\n")
        not_utf8 = script("not-utf8", b"/bin/true \xff\n")
        cases = [
            ["--timeout", "abc", "/bin/true"],
            ["--timeout", "0", "/bin/true"],
            ["--timeout", "-5", "/bin/true"],
            ["--timeout", "nan", "/bin/true"],
            ["--timeout", "inf", "/bin/true"],
            ["--timeout"],
            ["--role", "sideways", "/bin/true"],
            ["--role", "2147483648", "/bin/true"],
            ["--role", "-2147483649", "/bin/true"],
            ["--second-word", "1_000", "/bin/true"],
            ["--second-word", " 7", "/bin/true"],
            ["--second-word", "4294967296", "/bin/true"],
            ["--result", "2147483648", "/bin/true"],
            ["--delay-us", "-1", "/bin/true"],
            ["--delay-us", "600000001", "/bin/true"],
            ["--open-errno", "0", "/bin/true"],
            ["--open-errno", "512", "/bin/true"],
            ["--request-errno", "ENOSUCH", "/bin/true"],
            ["--parts", os.path.join(tmp, "missing"), "/bin/true"],
            ["--shell", os.path.join(tmp, "missing")],
            ["--shell", tmp],
            ["--shell", unclosed],
            ["--shell", not_utf8],
            ["--bogus", "/bin/true"],
            [],
            ["--machine", "g4", "/bin/true"],
            ["--machine", "E500", "/bin/true"],
            ["--machine"],
            # mac99, the default, has one processor: any --smp is refused.
            ["--smp", "2", "/bin/true"],
            ["--smp", "1", "/bin/true"],
            ["--machine", "mac99", "--smp", "1", "/bin/true"],
            ["--smp", "2", "--machine", "mac99", "/bin/true"],
            ["--machine", "e500", "--smp", "0", "/bin/true"],
            ["--machine", "e500", "--smp", "5", "/bin/true"],
            ["--machine", "e500", "--smp", "two", "/bin/true"],
            ["--machine", "e500", "--smp", "+2", "/bin/true"],
            ["--machine", "e500", "--smp"],
            ({"QC_PPC_UNIT_MACHINE": "sparc"}, ["/bin/true"]),
            ({"QC_PPC_UNIT_MACHINE": "mac99"}, ["--smp", "4", "/bin/true"]),
            # The command line's board wins over the environment's.
            ({"QC_PPC_UNIT_MACHINE": "e500"}, ["--machine", "mac99", "--smp", "2", "/bin/true"]),
            ({"QC_PPC_UNIT_MACHINE": "e500"}, ["--smp", "8", "/bin/true"]),
        ]
        # No qemu and no parts to be found: a case that got past its
        # arguments would fail otherwise, never with 2. No board from the
        # test preset that runs this.
        env = {k: v for k, v in os.environ.items() if k != "QC_PPC_UNIT_MACHINE"}
        env.update(PATH="/nonexistent", QC_PPC_UNIT_PARTS=os.path.join(tmp, "none"))
        failed = 0
        for case in cases:
            extra, args = case if isinstance(case, tuple) else ({}, case)
            r = run([sys.executable, ppc_unit] + args, env=dict(env, **extra))
            lines = r.stderr.splitlines()
            why = []
            if r.returncode != 2:
                why.append("status %d, not 2" % r.returncode)
            if len(lines) != 1 or not lines[0].startswith("ppc-unit: "):
                why.append("stderr is not one ppc-unit line")
            if "Traceback" in r.stderr:
                why.append("a traceback")
            if why:
                failed += 1
                print("FAIL %s %s: %s\n%s" % (extra, args, ", ".join(why), r.stderr))
            else:
                print("ok   %s %s: %s" % (extra, args, lines[0]))
    return 1 if failed else 0


def help_output(ppc_unit):
    failed = 0
    for redirect, why in ((">/dev/full", "No space left on device"),
                          (">&-", "Bad file descriptor")):
        r = run(["sh", "-c", 'exec "$0" "$1" --help ' + redirect, sys.executable, ppc_unit])
        if (r.returncode, r.stderr) != (74, "ppc-unit: standard output: %s\n" % why):
            failed += 1
            print("FAIL --help %s: status %d, stderr %r" % (redirect, r.returncode, r.stderr))
        else:
            print("ok   --help %s: %s" % (redirect, r.stderr.strip()))
    return 1 if failed else 0


def symlink(ppc_unit, parts, program):
    with tempfile.TemporaryDirectory(prefix="ppc-unit-test.") as tmp:
        os.symlink(os.path.dirname(program), os.path.join(tmp, "dir"))
        os.symlink(os.path.join("dir", os.path.basename(program)), os.path.join(tmp, "prog"))
        named = os.path.join(tmp, "prog")
        r = run([sys.executable, ppc_unit, "--parts", parts, "--", named])
    print("status %d\nstdout: %r\nstderr: %s" % (r.returncode, r.stdout, r.stderr))
    if r.returncode == 77 and os.environ.get("CI") != "true":
        return 77
    # The program prints its own gethostname's name and exits 1.
    return 0 if (r.returncode, r.stdout) == (1, "from-the-program\n") else 1


def hang(ppc_unit, parts, redun_role):
    # An active unit's role never changes here: the wait never ends.
    r = run([sys.executable, ppc_unit, "--parts", parts, "--timeout", "20", "--",
             redun_role, "--wait"])
    print("status %d\nstdout: %r\nstderr: %s" % (r.returncode, r.stdout, r.stderr))
    if r.returncode == 77 and os.environ.get("CI") != "true":
        return 77
    told = "ppc-unit: the unit failed, it hung: no end after 20 s; the console's last lines:\n"
    return 0 if (r.returncode, r.stdout, told in r.stderr, "Traceback" in r.stderr) == (
        1, "", True, False) else 1


if __name__ == "__main__":
    if sys.argv[1:2] == ["options"]:
        sys.exit(options(*sys.argv[2:]))
    if sys.argv[1:2] == ["help"]:
        sys.exit(help_output(*sys.argv[2:]))
    if sys.argv[1:2] == ["hang"]:
        sys.exit(hang(*sys.argv[2:]))
    sys.exit(symlink(*sys.argv[2:]))
