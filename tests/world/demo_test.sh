#!/bin/sh
# dev/demo.sh on this build's programs, with a TMPDIR of its own: it ends
# with status 0, shows its table, and leaves TMPDIR as empty as it found it.
#   demo_test.sh SOURCE_DIR BUILD_DIR
set -eu
source_dir=$1
build=$2
tmp=$(mktemp -d "$build/demo-tmpdir.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
if ! out=$(DEMO_BUILD=$build TMPDIR=$tmp "$source_dir/dev/demo.sh" 2>&1); then
	printf '%s\n' "$out"
	echo "demo_test: dev/demo.sh failed"
	exit 1
fi
case $out in
*"quilcustom-selftest "*"hostname(1) "*) ;;
*)
	printf '%s\n' "$out"
	echo "demo_test: no table of programs in the demo's output"
	exit 1
	;;
esac
left=$(ls -A "$tmp")
if [ -n "$left" ]; then
	echo "demo_test: dev/demo.sh left in TMPDIR: $left"
	exit 1
fi
