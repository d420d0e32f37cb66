#!/bin/sh
# The whole test suite from a fresh clone: installs what is missing, then
# configures, builds and tests every preset named in PRESETS: natively, then
# cross-built for the PowerPC units and run under qemu-ppc.
set -eu
cd "$(dirname "$0")/.."
tools/setup.sh
PRESETS=${PRESETS:-default ppc deb-amd64 deb-powerpc}
for preset in $PRESETS; do
	echo "=== preset $preset"
	cmake --preset "$preset"
	cmake --build --preset "$preset"
	ctest --preset "$preset"
done
