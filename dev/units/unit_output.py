"""What the development units' runners share: writing a text such as
--help's to standard output, where a failed write is an error of its own."""

import errno
import os
import sys


def write_out(program, text):
    """Writes text; 0, or 74 with one line on standard error when standard
    output cannot take it (full, closed, gone)."""
    try:
        if sys.stdout is None:  # started with standard output closed
            raise OSError(errno.EBADF, os.strerror(errno.EBADF))
        sys.stdout.write(text)
        sys.stdout.flush()
    except OSError as e:
        # Nothing must be left for the flush at exit to fail on again.
        sys.stdout = open(os.devnull, "w")
        print("%s: standard output: %s" % (program, e.strerror), file=sys.stderr)
        return 74
    return 0


UNAVAILABLE = 77


def say(program, text):
    sys.stderr.write("%s: %s\n" % (program, text))
    sys.stderr.flush()


def unavailable(program, unit, why):
    """A machine that cannot make the unit: 77 with the reason, except in
    CI, which must run it: there 1."""
    if os.environ.get("CI") == "true":
        say(program, "CI must run the %s, but: %s" % (unit, why))
        sys.exit(1)
    say(program, "cannot make a %s here: %s" % (unit, why))
    sys.exit(UNAVAILABLE)
