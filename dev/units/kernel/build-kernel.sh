#!/bin/sh
# build-kernel.sh unpack TARBALL SRC
# build-kernel.sh build SRC OUT FRAGMENT...
#
# The ppc units' kernels, from Debian's kernel source TARBALL
# (linux-source-6.1), cross-compiled for 32-bit PowerPC. "unpack" unpacks
# the source into SRC, only when the tarball changed. "build" builds one
# kernel from SRC: tinyconfig plus the FRAGMENTs, in OUT/obj (also a tree
# ready for out-of-tree modules), leaving OUT/vmlinux; make rebuilds only
# what a changed fragment touches. Each unit's kernel has its own OUT, so
# that any number of them build at once from the one source.
set -eu

unpack() {
	tarball=$1 src=$2
	stamp=$(stat -c '%s %Y' "$tarball")
	if [ -f "$src/.unpacked" ] && [ "$(cat "$src/.unpacked")" = "$stamp" ]; then
		return
	fi
	echo "build-kernel: unpacking $tarball"
	rm -rf "$src"
	mkdir -p "$src"
	tar -xf "$tarball" -C "$src" --strip-components=1
	echo "$stamp" >"$src/.unpacked"
}

build() {
	src=$(cd "$1" && pwd) out=$2
	shift 2
	jobs=${QC_KERNEL_JOBS:-$(nproc)}
	[ "$jobs" -gt 8 ] && jobs=8
	mkdir -p "$out"
	out=$(cd "$out" && pwd)
	obj=$out/obj
	# Objects of another unpacking of the source are not to be trusted.
	if [ ! -f "$obj/.source" ] || ! cmp -s "$src/.unpacked" "$obj/.source"; then
		rm -rf "$obj"
	fi
	mkdir -p "$obj"
	cp "$src/.unpacked" "$obj/.source"

	k() {
		make -s -C "$src" O="$obj" ARCH=powerpc CROSS_COMPILE=powerpc-linux-gnu- "$@"
	}
	# The configuration is made afresh from tinyconfig and the fragments;
	# make only rebuilds what it changes when .config's contents stay the
	# same.
	k tinyconfig >/dev/null
	cp "$obj/.config" "$obj/.config.tiny"
	KCONFIG_CONFIG=$obj/.config "$src/scripts/kconfig/merge_config.sh" -m -O "$obj" \
		"$obj/.config.tiny" "$@" >/dev/null
	k olddefconfig >/dev/null
	rm -f "$obj/.config.tiny"

	# Every option of every fragment must have come through as written.
	missing=
	for want in $(cat "$@" | grep -E '^CONFIG_[A-Za-z0-9_]+='); do
		grep -qxF "$want" "$obj/.config" || missing="$missing $want"
	done
	if [ -n "$missing" ]; then
		echo "build-kernel: not set in $out's configuration:$missing" >&2
		exit 1
	fi

	k -j"$jobs" vmlinux modules
	cp "$obj/vmlinux" "$out/vmlinux.new"
	mv "$out/vmlinux.new" "$out/vmlinux"
}

usage() {
	echo "usage: build-kernel.sh unpack TARBALL SRC | build SRC OUT FRAGMENT..." >&2
	exit 2
}
case ${1:-} in
unpack) [ $# -eq 3 ] || usage ;;
build) [ $# -ge 4 ] || usage ;;
*) usage ;;
esac
"$@"
