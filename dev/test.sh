#!/bin/sh
# The whole test suite from a fresh clone: installs what is missing, then
# configures, builds and tests every preset named in PRESETS: natively, then
# cross-built for the PowerPC units and run under qemu-ppc, then on the
# target's own kernel (ppc-vm, on the mac99 unit under qemu-system-ppc;
# ppc-vm-smp, the same build on the four-processor e500 unit under
# qemu-system-ppc64), then the Debian packages for both, then the amd64 ones
# deployed on the Debian unit under systemd (debian-vm, on the deb-amd64
# build), then under the sanitizers (asan, tsan) and the fuzzer (fuzz).
set -eu
cd "$(dirname "$0")/.."
dev/setup.sh
PRESETS=${PRESETS:-default ppc ppc-vm ppc-vm-smp deb-amd64 deb-powerpc debian-vm asan tsan fuzz}
skipped=
for preset in $PRESETS; do
	# ppc-vm-smp tests the ppc-vm build on the other ppc unit.
	build=$preset
	[ "$preset" = ppc-vm-smp ] && build=ppc-vm
	# debian-vm deploys the packages of the deb-amd64 build.
	[ "$preset" = debian-vm ] && build=deb-amd64
	why=
	if [ "$preset" = debian-vm ]; then
		for tool in qemu-system-x86_64 mmdebstrap; do
			command -v $tool >/dev/null || why="${why:+$why, }no $tool"
		done
	fi
	if [ "$build" = ppc-vm ]; then
		qemu="qemu-system-ppc"
		[ "$preset" = ppc-vm-smp ] && qemu="qemu-system-ppc64"
		command -v $qemu >/dev/null || why="no $qemu"
		[ -f /usr/src/linux-source-6.1.tar.xz ] || why="${why:+$why, }no linux-source-6.1"
	fi
	if [ -n "$why" ]; then
		if [ "${CI:-}" = true ]; then
			echo "=== preset $preset: CI must run it, but: $why" >&2
			exit 1
		fi
		echo "=== preset $preset skipped: $why (dev/setup.sh as root installs them)" >&2
		skipped="$skipped $preset"
		continue
	fi
	echo "=== preset $preset"
	cmake --preset "$build"
	cmake --build --preset "$build"
	ctest --preset "$preset"
done
if [ -n "$skipped" ]; then
	echo "skipped:$skipped" >&2
	exit 77
fi
