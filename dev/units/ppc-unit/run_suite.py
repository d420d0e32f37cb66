#!/usr/bin/python3
"""run_suite.py BUILD EMULATOR...: runs the test list of BUILD (all but
the tests labelled ppc-vm, this one among them) as ctest would, with the
target programs on one boot of the ppc unit whose board $QC_PPC_UNIT_MACHINE
names (mac99 without it), as ppc-unit's own boots do. A test whose command starts
with EMULATOR (the build's CMAKE_CROSSCOMPILING_EMULATOR, the ppc unit) runs
in the unit; any other (a script that boots a unit of its own, a check of
the files here) runs here, beside the boot. Prints one line a test, the
output of each that failed, and exits 1 if any did."""

import concurrent.futures
import json
import os
import re
import subprocess
import sys
import time

# No bytecode cache in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from boot import DEFAULT_MACHINE, MACHINE_VARIABLE, MACHINES, Unit, run_commands  # noqa: E402
from job import Command, guest_environment  # noqa: E402
from parts import check_tools, find_parts  # noqa: E402
from results import UnitFailed  # noqa: E402

# The test properties this runner honours; a test with any other fails
# rather than run differently from ctest.
IGNORED = {"LABELS", "TIMEOUT", "_BACKTRACE_TRIPLES", "DEF_SOURCE_LINE"}
HONOURED = {"ENVIRONMENT", "WORKING_DIRECTORY", "WILL_FAIL", "SKIP_RETURN_CODE",
            "SKIP_REGULAR_EXPRESSION", "PASS_REGULAR_EXPRESSION", "FAIL_REGULAR_EXPRESSION"}


class Test:
    def __init__(self, entry, emulator, build):
        self.name = entry["name"]
        self.props = {p["name"]: p["value"] for p in entry.get("properties", [])}
        command = entry.get("command", [])
        # ctest may spell the emulator's path otherwise than CMake did.
        self.in_unit = (len(command) > len(emulator) and
                        os.path.realpath(command[0]) == os.path.realpath(emulator[0]) and
                        command[1:len(emulator)] == emulator[1:])
        self.argv = command[len(emulator):] if self.in_unit else command
        self.cwd = self.props.get("WORKING_DIRECTORY", build)
        self.env = dict(e.split("=", 1) for e in self.props.get("ENVIRONMENT", []))
        self.unsupported = sorted(set(self.props) - IGNORED - HONOURED)
        self.status, self.output, self.seconds = None, "", 0.0

    def verdict(self):
        """"ok", "skip" or why it failed, from the status and the output as
        ctest judges them."""
        if self.unsupported:
            return "unsupported test properties " + ", ".join(self.unsupported)
        if self.props.get("SKIP_RETURN_CODE") == self.status:
            return "skip"
        skip = self.props.get("SKIP_REGULAR_EXPRESSION", [])
        if any(re.search(r, self.output) for r in skip):
            return "skip"
        failing = [r for r in self.props.get("FAIL_REGULAR_EXPRESSION", [])
                   if re.search(r, self.output)]
        if failing:
            return "output matches " + failing[0]
        passing = self.props.get("PASS_REGULAR_EXPRESSION")
        if passing is not None:
            ok = any(re.search(r, self.output) for r in passing)
        else:
            ok = self.status == 0
        if self.props.get("WILL_FAIL"):
            ok = not ok
        return "ok" if ok else "exit status %s" % self.status


def run_here(test):
    start = time.monotonic()
    env = dict(os.environ, **test.env)
    done = subprocess.run(test.argv, cwd=test.cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    test.status = done.returncode
    test.output = done.stdout.decode(errors="replace")
    test.seconds = time.monotonic() - start


def run_in_unit(tests, parts, unit):
    if not tests:
        return
    commands = [Command(t.argv, t.cwd, guest_environment(t.env))
                for t in tests]
    start = time.monotonic()
    results = run_commands(parts, unit, commands, timeout=2700)
    seconds = (time.monotonic() - start) / len(tests)
    for i, t in enumerate(tests):
        t.status = results.status.get(i)
        # Standard error first: the order within each stream is kept,
        # not the order between them.
        t.output = (bytes(results.err.get(i, b"")) + bytes(results.out.get(i, b""))).decode(
            errors="replace")
        t.seconds = seconds


def main(argv):
    build, emulator = argv[0], argv[1:]
    listing = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1", "-LE",
                              "ppc-vm"], capture_output=True, text=True)
    if listing.returncode != 0:
        sys.stderr.write(listing.stderr)
        return 1
    tests = [Test(e, emulator, build) for e in json.loads(listing.stdout)["tests"]]
    if not tests:
        print("run_suite: no tests in " + build)
        return 1
    # The board as ppc-unit would choose it for the tests run one boot each.
    machine = os.environ.get(MACHINE_VARIABLE) or DEFAULT_MACHINE
    if machine not in MACHINES:
        print("run_suite: %s=%s is no ppc unit's board" % (MACHINE_VARIABLE, machine))
        return 1
    check_tools(machine)
    parts = find_parts(emulator[emulator.index("--parts") + 1], machine)
    board = Unit(machine)
    here = [t for t in tests if not t.in_unit and not t.unsupported]
    unit = [t for t in tests if t.in_unit and not t.unsupported]
    print("run_suite: %d tests on one boot of the %s unit (%d processor%s), %d here" %
          (len(unit), machine, board.cpus, "" if board.cpus == 1 else "s", len(here)))
    if not unit:
        print("run_suite: no test runs its program through " + " ".join(emulator))
        return 1
    # As many at once as this process may use processors; the unit's boot
    # is one more.
    workers = max(1, min(8, len(os.sched_getaffinity(0))))
    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        pending = [pool.submit(run_here, t) for t in here]
        try:
            run_in_unit(unit, parts, board)
        except UnitFailed as e:
            # No verdict on any test that ran there: the unit is at fault.
            print("run_suite: %s" % e)
            print("run_suite: no verdicts: the %s unit itself failed" % machine)
            for p in pending:
                p.result()
            return 1
        booted = time.monotonic() - start
        for p in pending:
            p.result()
    print("run_suite: the boot took %.1f s, everything %.1f s" % (booted,
                                                                time.monotonic() - start))

    failed = 0
    for t in tests:
        verdict = t.verdict()
        place = "unit" if t.in_unit else "here"
        if verdict in ("ok", "skip"):
            print("%-4s %s (%s, %.1f s)" % (verdict, t.name, place, t.seconds))
        else:
            failed += 1
            print("FAIL %s (%s): %s\n%s" % (t.name, place, verdict, t.output))
    print("run_suite: %d of %d tests failed" % (failed, len(tests)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
