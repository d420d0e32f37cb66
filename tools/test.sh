#!/bin/sh
# The whole test suite from a fresh clone: installs what is missing, then
# configures, builds and tests every preset named in PRESETS: natively, then
# cross-built for the PowerPC units and run under qemu-ppc, then the Debian
# packages for both, then under the sanitizers (asan, tsan) and the fuzzer
# (fuzz).
set -eu
cd "$(dirname "$0")/.."
tools/setup.sh
PRESETS=${PRESETS:-default ppc deb-amd64 deb-powerpc asan tsan fuzz}
for preset in $PRESETS; do
	echo "=== preset $preset"
	cmake --preset "$preset"
	cmake --build --preset "$preset"
	ctest --preset "$preset"
done
