"""What a run's report lines say, command by command, and whether the unit
itself failed."""

import sys


class Results:
    """What the unit reported, command by command."""

    def __init__(self, relay=False):
        self.relay = relay
        self.out, self.err, self.status = {}, {}, {}
        self.failure = None
        self.garbled = None
        self.done = False

    def __call__(self, line):
        try:
            self._take(line)
        except (ValueError, IndexError):
            # The first only: what follows a lost byte is no verdict.
            if self.garbled is None:
                self.garbled = line

    def _take(self, line):
        words = line.split(b" ", 2)
        kind = words[0]
        if kind in (b"out", b"err"):
            n, data = int(words[1]), bytes.fromhex(words[2].decode())
            (self.out if kind == b"out" else self.err).setdefault(n, bytearray()).extend(data)
            if self.relay:
                stream = sys.stdout if kind == b"out" else sys.stderr
                stream.buffer.write(data)
                stream.flush()
        elif kind == b"exit":
            self.status[int(words[1])] = int(words[2])
        elif kind == b"fail":
            self.failure = line[len(b"fail "):].decode(errors="replace")
        elif kind == b"done":
            self.done = True


class UnitFailed(Exception):
    """The unit itself failed: its init gave up, its kernel crashed, or
    it hung; not a verdict on any program it ran."""


# How much of the console a failed unit shows.
CONSOLE_TAIL = 40


def unit_failure(results, console, in_time, timeout):
    """Why the unit failed, with the console's last lines, or None."""
    if results.done and not results.failure and results.garbled is None:
        return None
    if results.garbled is not None:
        why = "its console garbled a report line: %r" % results.garbled
    elif results.failure:
        why = "its init failed: " + results.failure
    elif not in_time:
        why = "it hung: no end after %g s" % timeout
    elif any(b"Kernel panic" in line for line in console):
        why = "its kernel crashed"
    else:
        why = "it stopped before the end"
    tail = [line.decode(errors="replace") for line in console[-CONSOLE_TAIL:]]
    return "the unit failed, %s; the console's last lines:\n%s" % (why, "\n".join(tail))
