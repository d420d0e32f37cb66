#!/bin/sh
# Checks what the dynamic linker and a packager see of the library:
# check_elf.sh READELF LIBRARY "CLASS, BYTE ORDER, MACHINE"
set -u
readelf=$1 lib=$2 header=$3 failed=0
fail() { echo "FAIL: $*"; failed=1; }

got=$("$readelf" -h "$lib" | awk -F': *' '
	$1 ~ /^ *Class$/ {c = $2} $1 ~ /^ *Data$/ {sub(/.*, /, "", $2); d = $2} $1 ~ /^ *Machine$/ {m = $2}
	END {print c ", " d ", " m}')
[ "$got" = "$header" ] || fail "built for '$got', not '$header'"

exports=$("$readelf" -W --dyn-syms "$lib" | awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") {print $8}' | sort | tr '\n' ' ')
[ "$exports" = "gethostname main redun_get_status standby_prompt_trailer " ] || fail "exports are '$exports'"

trailer=$("$readelf" -W --dyn-syms "$lib" | awk '$8 == "standby_prompt_trailer" {print $3, $4}')
[ "$trailer" = "10 OBJECT" ] || fail "standby_prompt_trailer is '$trailer', not a 10-byte object"

soname=$("$readelf" -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libquilcustom.so" ] || fail "SONAME is '$soname'"

needed=$("$readelf" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
[ "$needed" = "libc.so.6 " ] || fail "NEEDED is '$needed'"

# Every function it imports is safe in a signal handler (the list beside the
# request-path check), but for the start-up files' own references.
safe=$(grep -v '^#' "$(dirname "$0")/signal_safety/async_signal_safe.txt")
unsafe=$("$readelf" -W --dyn-syms "$lib" | awk '$7 == "UND" && $8 != "" {sub(/@.*/, "", $8); print $8}' |
	grep -vxF "$safe" | grep -vxE '__cxa_finalize|__gmon_start__|_ITM_(de)?registerTMCloneTable' | tr '\n' ' ')
[ -z "$unsafe" ] || fail "imports that are not async-signal-safe: $unsafe"

"$readelf" -V "$lib" | grep -q 'Version definition' && fail "the library defines symbol versions"
"$readelf" -d "$lib" | grep -q TEXTREL && fail "the library has text relocations"

# One pointer in .init_array: the toolchain's own frame_dummy, nothing of ours.
class=$("$readelf" -h "$lib" | sed -n 's/^ *Class: *ELF\([0-9]*\)/\1/p')
init=$("$readelf" -d "$lib" | sed -n 's/.*(INIT_ARRAYSZ) *\([0-9]*\) (bytes)/\1/p')
[ "$init" = "$((class / 8))" ] || fail "INIT_ARRAYSZ is '$init' bytes: code of ours runs at load"

stamp=$("$readelf" -p .quilcustom.version "$lib" | sed -n 's/^ *\[ *0\] *//p' | head -n 1)
case $stamp in
"version: [no-version] ([no-name])\n"*) ;;
*) fail "build stamp starts '$stamp'" ;;
esac
flags=$("$readelf" -SW "$lib" | awk '$2 == ".quilcustom.version" {print $8}')
[ "$flags" = "A" ] || fail "the build stamp's section has flags '$flags', not read-only"

[ "$failed" = 0 ] && echo "$header; exports, imports, soname, NEEDED, versions and build stamp as expected"
exit "$failed"
