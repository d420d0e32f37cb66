#!/bin/sh
# The manual pages as man-db reads them:
#   check_page.sh renders PAGE...
#     each page formats without a warning from groff and man, and its NAME
#     section gives whatis an entry for the page's own name;
#   check_page.sh synopsis PAGE PROGRAM
#     the page's synopsis shows the usage line of PROGRAM --help as it is.
# The modes are called by name.
# shellcheck disable=SC2317
set -eu
export LC_ALL=C.UTF-8 MANWIDTH=80
mode=$1
shift
failed=0
fail() { echo "FAIL: $*"; failed=1; }

renders() {
	for page in "$@"; do
		file=${page##*/}
		name=${file%.gz}
		name=${name%.*}
		warnings=$(man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) ||
			fail "$file: man failed"
		[ -z "$warnings" ] || fail "$file: $warnings"
		# lexgrog reads NAME as mandb does for whatis and apropos.
		entries=$(lexgrog "$page") || fail "$file: lexgrog cannot read its NAME section"
		printf '%s\n' "$entries" | grep -q ": \"$name - " ||
			fail "$file: no whatis entry for $name in: $entries"
	done
}

synopsis() {
	page=$1
	usage=$("$2" --help) || { fail "$2 --help failed"; return; }
	usage=${usage#usage: }
	# From SYNOPSIS to the next section, indentation dropped.
	shown=$(man -E UTF-8 -l "$page" | sed -n '/^SYNOPSIS$/,/^[A-Z]/s/^ *//p')
	printf '%s\n' "$shown" | grep -qxF -- "$usage" ||
		fail "${page##*/}: the synopsis does not show '$usage':
$shown"
}

case $mode in
renders | synopsis) "$mode" "$@" ;;
*) echo "unknown mode $mode"; exit 64 ;;
esac
[ "$failed" = 0 ] && echo "$mode: as expected"
exit "$failed"
