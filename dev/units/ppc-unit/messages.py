"""What ppc-unit says on standard error, under its own name."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import unit_output  # noqa: E402


def say(text):
    unit_output.say("ppc-unit", text)


def unavailable(why):
    """A machine without the tools: 77, except in CI, where it fails."""
    unit_output.unavailable("ppc-unit", "ppc unit", why)
