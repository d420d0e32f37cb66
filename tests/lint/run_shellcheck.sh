#!/bin/sh
# run_shellcheck.sh SHELLCHECK FILE...
#
# Runs SHELLCHECK on every FILE, without any .shellcheckrc of the machine's:
# what the files do not say of themselves does not count. Any finding fails.
# SHELLCHECK is what CMake found; where it found none, this exits 77 (the
# test is skipped) with the reason, except in CI, which must run it.
set -eu
shellcheck=$1
shift
case $shellcheck in
'' | *-NOTFOUND)
	if [ "${CI:-}" = true ]; then
		echo "CI must run shellcheck, but it is not installed" >&2
		exit 1
	fi
	echo "shellcheck is not installed: skipped" >&2
	exit 77
	;;
esac
exec "$shellcheck" --norc "$@"
