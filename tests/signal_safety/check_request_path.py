#!/usr/bin/env python3
"""check_request_path.py OBJDUMP READELF LIBRARY

Follows every call and jump from the library's request entry points
(gethostname, redun_get_status) through its disassembly, and fails when the
path can reach a function outside the async-signal-safe list below, or a
call whose target it cannot see (through a register or memory). Calls into
the library's own exports go through its PLT and are followed there. Being
static, it covers every path, the first call of a process included; that
is sound only with every symbol bound at load, which it checks too (a lazy
binding would run the dynamic linker inside the first call).
"""
import os
import re
import subprocess
import sys

ENTRY_POINTS = ["gethostname", "redun_get_status"]

# POSIX's async-signal-safe functions that the request path may use, and
# glibc's that are a bare system call or a table lookup.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "async_signal_safe.txt")) as f:
    ASYNC_SIGNAL_SAFE = {line.strip() for line in f if line.strip() and not line.startswith("#")}

FUNCTION = re.compile(r"^([0-9a-f]+) <([^>]+)>:$")
INSN = re.compile(r"^\s*([0-9a-f]+):\s+(.*)$")
TARGET = re.compile(r"\b([0-9a-f]+) <([^>+]+)(\+0x[0-9a-f]+)?>")


def disassemble(objdump, library):
    """{function: [(mnemonic, operands)]} for the library's .text and .plt."""
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", "-M", "att", library],
                         check=True, capture_output=True, text=True).stdout
    functions, current = {}, None
    for line in out.splitlines():
        m = FUNCTION.match(line)
        if m:
            current = m.group(2)
            functions[current] = []
            continue
        m = INSN.match(line)
        if m and current is not None:
            parts = m.group(2).split(None, 1)
            if parts:
                functions[current].append((parts[0], parts[1] if len(parts) > 1 else ""))
    return functions


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    objdump, readelf, library = sys.argv[1:]
    dynamic = subprocess.run([readelf, "-d", library], check=True, capture_output=True,
                             text=True).stdout
    failures = []
    if not re.search(r"\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b", dynamic):
        failures.append("the library is not bound at load (-z now)")

    functions = disassemble(objdump, library)
    reached, imports, todo, via = set(), {}, list(ENTRY_POINTS), {}
    for entry in ENTRY_POINTS:
        if entry not in functions:
            failures.append(f"no function {entry} in the disassembly")
    while todo:
        name = todo.pop()
        if name in reached or name not in functions:
            continue
        reached.add(name)
        for mnemonic, operands in functions[name]:
            if mnemonic in ("notrack", "bnd"):
                mnemonic, _, operands = operands.partition(" ")
            if not (mnemonic.startswith("call") or mnemonic.startswith("j")):
                continue
            if "*" in operands:
                failures.append(f"{name}: a call or jump through {operands.strip()} cannot be followed")
                continue
            m = TARGET.search(operands)
            if not m:
                continue
            target = m.group(2)
            if target == name:
                continue
            if target.endswith("@plt"):
                symbol = target[: -len("@plt")]
                if symbol in functions:  # one of our own exports
                    if symbol not in reached:
                        via.setdefault(symbol, name)
                        todo.append(symbol)
                else:
                    imports.setdefault(symbol, name)
                continue
            if target not in reached:
                via.setdefault(target, name)
                todo.append(target)

    for symbol, caller in sorted(imports.items()):
        if symbol not in ASYNC_SIGNAL_SAFE:
            path = [caller]
            while path[-1] in via:
                path.append(via[path[-1]])
            failures.append(f"{symbol} is not async-signal-safe, reached from "
                            + " <- ".join(path))
    print("functions on the request path:", " ".join(sorted(reached)))
    print("libc functions it calls:", " ".join(sorted(imports)))
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("the request path calls async-signal-safe functions only")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
