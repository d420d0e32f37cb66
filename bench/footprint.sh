#!/bin/sh
# footprint.sh LIBRARY EMPTY: what the library costs every process that
# preloads it, before any call: its file, its dynamic relocations (the
# loader's work at start-up; the library is linked -z now, so all of them are
# resolved then), and its memory, each against EMPTY, a shared object with
# nothing in it, linked alike.
#
# Memory is read from /proc/self/smaps of cat(1) run with the object
# preloaded. Rss counts the file's pages in the page cache, which every
# process shares; Anonymous counts the pages that the process made its own
# (written after load: relocated pointers, data), which each process pays
# for alone.
set -eu
export LC_ALL=C
lib=$1 empty=$2

relocations() { readelf -rW "$1" | grep -c '^[0-9a-f]\{8,\} '; }
stripped_size() {
	tmp=$(mktemp)
	strip --strip-unneeded -o "$tmp" "$1"
	stat -c %s "$tmp"
	rm -f "$tmp"
}
# mapped OBJECT: "size rss anonymous" in KiB over OBJECT's own mappings in a
# process that preloads it.
mapped() {
	path=$(readlink -f "$1")
	# cat(1) is the process measured: it reads its own smaps.
	# shellcheck disable=SC2002
	LD_PRELOAD=$path cat /proc/self/smaps | awk -v path="$path" '
		/^[0-9a-f]+-[0-9a-f]+ / { mine = ($6 == path) }
		mine && $1 == "Size:" { size += $2 }
		mine && $1 == "Rss:" { rss += $2 }
		mine && $1 == "Anonymous:" { anon += $2 }
		END { print size + 0, rss + 0, anon + 0 }'
}
# rollup OBJECT: "rss anonymous" in KiB of the whole process. Address space
# randomisation is off for it: the layout it picks moves a process's rss by
# several pages from one run to the next, more than the object's own.
rollup() {
	setarch -R env LD_PRELOAD="$(readlink -f "$1")" cat /proc/self/smaps_rollup |
		awk '$1 == "Rss:" { rss = $2 } $1 == "Anonymous:" { anon = $2 } END { print rss, anon }'
}

read -r lib_size lib_rss lib_anon <<EOF
$(mapped "$lib")
EOF
read -r empty_size empty_rss empty_anon <<EOF
$(mapped "$empty")
EOF
read -r lib_total_rss lib_total_anon <<EOF
$(rollup "$lib")
EOF
read -r empty_total_rss empty_total_anon <<EOF
$(rollup "$empty")
EOF

printf '%-44s %12s %12s\n' "" library empty
printf '%-44s %12s %12s\n' "file size, as built (bytes)" "$(stat -c %s "$lib")" "$(stat -c %s "$empty")"
printf '%-44s %12s %12s\n' "file size, stripped (bytes)" "$(stripped_size "$lib")" "$(stripped_size "$empty")"
printf '%-44s %12s %12s\n' "dynamic relocations" "$(relocations "$lib")" "$(relocations "$empty")"
printf '%-44s %12s %12s\n' "mapped (KiB)" "$lib_size" "$empty_size"
printf '%-44s %12s %12s\n' "resident, shared page cache (KiB)" "$lib_rss" "$empty_rss"
printf '%-44s %12s %12s\n' "private to each process (KiB)" "$lib_anon" "$empty_anon"
printf '%-44s %12s %12s\n' "whole process rss, cat(1) (KiB)" "$lib_total_rss" "$empty_total_rss"
printf '%-44s %12s %12s\n' "whole process private, cat(1) (KiB)" "$lib_total_anon" "$empty_total_anon"
echo "result footprint stripped_bytes $(stripped_size "$lib")"
echo "result footprint relocations $(relocations "$lib") $(relocations "$empty")"
echo "result footprint mapped_kib $lib_size $empty_size"
echo "result footprint private_kib $lib_anon $empty_anon"
echo "result footprint process_rss_delta_kib $((lib_total_rss - empty_total_rss))"
echo "result footprint process_private_delta_kib $((lib_total_anon - empty_total_anon))"
