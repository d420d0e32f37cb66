"""dev/units/debian-unit/debian-unit from the outside.

options DEBIAN_UNIT: bad command lines, each refused with status 2 and one
line on stderr before any unit is made, so this needs no qemu.
help DEBIAN_UNIT: --help or --version whose text cannot be written (a full
disk, a closed standard output) exits 74 with one line on stderr.
unreachable DEBIAN_UNIT: as root, building the image in a network namespace
of its own with no network: 77 and why outside CI, 1 under CI=true; the
cache keeps no half-built image.
failures DEBIAN_UNIT: on real boots, a test that reboots the unit goes on
at its next stage, a test past --test-timeout is killed and the next one
runs, and a unit whose kernel panics, or that hangs, is reported as such
with the console's last lines, not as a test's failure.
"""

import concurrent.futures
import os
import subprocess
import sys
import tempfile


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, errors="replace",
                          timeout=900, **kw)


def script(tmp, name, text):
    path = os.path.join(tmp, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def options(unit):
    with tempfile.TemporaryDirectory(prefix="debian-unit-test.") as tmp:
        ok = script(tmp, "ok", "true\n")
        other = os.path.join(tmp, "other")
        os.mkdir(other)
        same = script(other, "ok", "true\n")
        bad_name = script(tmp, "x.status", "true\n")
        not_deb = script(tmp, "p.tar", "")
        cases = [
            [],
            ["--build-only", ok],
            ["--bogus", ok],
            ["--timeout"],
            ["--timeout", "abc", ok],
            ["--timeout", "0", ok],
            ["--timeout", "-5", ok],
            ["--timeout", "nan", ok],
            ["--timeout", "inf", ok],
            ["--test-timeout", "0", ok],
            ["--deb", not_deb, ok],
            ["--deb", os.path.join(tmp, "missing.deb"), ok],
            [os.path.join(tmp, "missing")],
            [ok, same],
            [bad_name],
        ]
        failed = 0
        for args in cases:
            # No tools on PATH: a refusal must come before any is looked for.
            done = run([unit] + args, env=dict(os.environ, PATH="/nonexistent"))
            lines = done.stderr.splitlines()
            if done.returncode != 2 or len(lines) != 1 or "debian-unit --help" not in lines[0]:
                print("FAIL %r: status %d, stderr %r" % (args, done.returncode, done.stderr))
                failed += 1
        return 1 if failed else 0


def help_(unit):
    failed = 0
    for option in ("--help", "-h", "--version"):
        with open("/dev/full", "w") as full:
            done = subprocess.run([unit, option], stdout=full, stderr=subprocess.PIPE,
                                  text=True, timeout=60)
        closed = subprocess.run(["sh", "-c", 'exec "$0" "$1" >&-', unit, option],
                                capture_output=True, text=True)
        for how, d in (("full", done), ("closed", closed)):
            lines = d.stderr.splitlines()
            if d.returncode != 74 or len(lines) != 1 or "standard output" not in lines[0]:
                print("FAIL %s to a %s output: status %d, stderr %r"
                      % (option, how, d.returncode, d.stderr))
                failed += 1
    shown = run([unit, "--help"])
    for option in ("--deb", "--cache", "--rebuild-image", "--build-only", "--timeout",
                   "--test-timeout", "--verbose", "--version", "Exit status"):
        if option not in shown.stdout:
            print("FAIL --help names no %s" % option)
            failed += 1
    return 1 if failed else 0


def expect(what, cond, done):
    if cond:
        return 0
    print("FAIL %s: status %d\nstdout:\n%s\nstderr:\n%s"
          % (what, done.returncode, done.stdout, done.stderr))
    return 1


def unreachable(unit):
    if os.geteuid() != 0:
        print("needs root, for a network namespace without a network")
        return 77
    failed = 0
    for ci, status in (("", 77), ("true", 1)):
        with tempfile.TemporaryDirectory(prefix="debian-unit-test.") as cache:
            env = dict(os.environ, CI=ci)
            done = run(["unshare", "--net", unit, "--build-only", "--cache", cache], env=env)
            failed += expect("CI=%s without a network" % ci, done.returncode == status and
                             "package registry cannot be reached" in done.stderr and
                             not [n for n in os.listdir(cache) if n.startswith(("image-",
                                                                                "new."))],
                             done)
    return 1 if failed else 0


def failures(unit):
    with tempfile.TemporaryDirectory(prefix="debian-unit-test.") as tmp:
        resume = script(tmp, "resume", """. "$QC_LIB"
if [ "$QC_STAGE" = 1 ]; then
	cat /proc/sys/kernel/random/boot_id >/var/tmp/first-boot
	qc_reboot
fi
[ "$QC_STAGE" = 2 ] || fail "stage $QC_STAGE"
[ "$(cat /proc/sys/kernel/random/boot_id)" != "$(cat /var/tmp/first-boot)" ] ||
	fail "no reboot came between the stages"
""")
        slow = script(tmp, "slow", "sleep 1000\n")
        after = script(tmp, "after", "echo the next test ran\n")
        panic = script(tmp, "panic", "echo c >/proc/sysrq-trigger\n")
        hang = script(tmp, "hang", "systemctl kill --signal=SIGSTOP qc-boot.service\n")
        runs = [
            ("a reboot, then a test past its time, then one more",
             [unit, "--test-timeout", "5", resume, slow, after],
             lambda d: (d.returncode == 1 and "PASS resume\n" in d.stdout and
                        "FAIL slow (status 124)" in d.stdout and "PASS after\n" in d.stdout and
                        "no end after 5 s" in d.stderr and "(2 boots)" in d.stderr)),
            ("a kernel panic", [unit, panic],
             lambda d: (d.returncode == 1 and
                        "its kernel panicked (during the test panic)" in d.stderr and
                        "sysrq" in d.stderr.lower())),
            ("a unit that hangs", [unit, "--timeout", "120", hang],
             lambda d: (d.returncode == 1 and
                        "it hung: no end after 120 s (during the test hang)" in d.stderr and
                        "console's last lines" in d.stderr)),
        ]
        # Three boots side by side: the hang alone takes its --timeout.
        with concurrent.futures.ThreadPoolExecutor(len(runs)) as pool:
            done = list(pool.map(lambda r: run(r[1]), runs))
        return 1 if sum(expect(what, ok(d), d) for (what, _, ok), d in zip(runs, done)) else 0


if __name__ == "__main__":
    step = {"options": options, "help": help_, "unreachable": unreachable,
            "failures": failures}[sys.argv[1]]
    sys.exit(step(sys.argv[2]))
