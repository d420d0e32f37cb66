#!/bin/sh
# run_syntax_check.sh NAME PROGRAM OPTION FILE
#
# Has the shell PROGRAM read FILE with OPTION, which parses it without
# running anything (zsh -n, fish --no-execute): shellcheck reads neither
# shell's files, and an error in one would only show on a unit, at every
# prompt. Any error fails. PROGRAM is what CMake found for NAME; where it
# found none, this exits 77 (the test is skipped) with the reason, except in
# CI, which must run it.
set -eu
name=$1 program=$2
shift 2
case $program in
'' | *-NOTFOUND)
	if [ "${CI:-}" = true ]; then
		echo "CI must run $name, but it is not installed" >&2
		exit 1
	fi
	echo "$name is not installed: skipped" >&2
	exit 77
	;;
esac
exec "$program" "$@"
