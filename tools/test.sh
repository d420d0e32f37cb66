#!/bin/sh
# The whole test suite from a fresh clone: installs what is missing, then
# configures, builds and tests every preset named in PRESETS: natively, then
# cross-built for the PowerPC units and run under qemu-ppc, then on the
# target's own kernel (ppc-vm, under qemu-system-ppc), then the Debian
# packages for both, then under the sanitizers (asan, tsan) and the fuzzer
# (fuzz).
set -eu
cd "$(dirname "$0")/.."
tools/setup.sh
PRESETS=${PRESETS:-default ppc ppc-vm deb-amd64 deb-powerpc asan tsan fuzz}
skipped=
for preset in $PRESETS; do
	if [ "$preset" = ppc-vm ]; then
		why=
		command -v qemu-system-ppc >/dev/null || why="no qemu-system-ppc"
		[ -f /usr/src/linux-source-6.1.tar.xz ] || why="${why:+$why, }no linux-source-6.1"
		if [ -n "$why" ]; then
			if [ "${CI:-}" = true ]; then
				echo "=== preset ppc-vm: CI must run it, but: $why" >&2
				exit 1
			fi
			echo "=== preset ppc-vm skipped: $why (tools/setup.sh as root installs them)" >&2
			skipped="$skipped $preset"
			continue
		fi
	fi
	echo "=== preset $preset"
	cmake --preset "$preset"
	cmake --build --preset "$preset"
	ctest --preset "$preset"
done
if [ -n "$skipped" ]; then
	echo "skipped:$skipped" >&2
	exit 77
fi
