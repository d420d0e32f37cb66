#!/bin/sh
# build-kernel.sh FRAGMENT TARBALL OUT: builds the ppc unit's kernel in OUT
# from Debian's kernel source TARBALL (linux-source-6.1): tinyconfig plus
# FRAGMENT, cross-compiled for 32-bit PowerPC. Leaves OUT/vmlinux and a tree
# ready for out-of-tree modules (OUT/obj). Unpacks the source only when the
# tarball changed; make rebuilds only what a changed fragment touches.
set -eu
fragment=$1 tarball=$2 out=$3
jobs=${QC_KERNEL_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8
mkdir -p "$out"
out=$(cd "$out" && pwd)
src=$out/src obj=$out/obj

stamp=$(stat -c '%s %Y' "$tarball")
if [ ! -f "$src/.unpacked" ] || [ "$(cat "$src/.unpacked")" != "$stamp" ]; then
	echo "build-kernel: unpacking $tarball"
	rm -rf "$src" "$obj"
	mkdir -p "$src"
	tar -xf "$tarball" -C "$src" --strip-components=1
	echo "$stamp" >"$src/.unpacked"
fi

k() {
	make -s -C "$src" O="$obj" ARCH=powerpc CROSS_COMPILE=powerpc-linux-gnu- "$@"
}
mkdir -p "$obj"
# The configuration is made afresh from tinyconfig and the fragment; make
# only rebuilds what it changes when .config's contents stay the same.
k tinyconfig >/dev/null
cp "$obj/.config" "$obj/.config.tiny"
KCONFIG_CONFIG=$obj/.config "$src/scripts/kconfig/merge_config.sh" -m -O "$obj" \
	"$obj/.config.tiny" "$fragment" >/dev/null
k olddefconfig >/dev/null
rm -f "$obj/.config.tiny"

# Every option of the fragment must have come through as written.
missing=
for want in $(grep -E '^CONFIG_[A-Za-z0-9_]+=' "$fragment"); do
	grep -qxF "$want" "$obj/.config" || missing="$missing $want"
done
if [ -n "$missing" ]; then
	echo "build-kernel: not set in the kernel's configuration:$missing" >&2
	exit 1
fi

k -j"$jobs" vmlinux modules
cp "$obj/vmlinux" "$out/vmlinux.new"
mv "$out/vmlinux.new" "$out/vmlinux"
