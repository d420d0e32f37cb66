#!/bin/sh
# The manual pages as man-db reads them:
#   check_page.sh renders PAGE...
#     each page formats without a warning from groff and man, and its NAME
#     section gives whatis an entry for the page's own name;
#   check_page.sh shipped DIR PAGE...
#     the PAGEs, one package's, refer to no page of DIR (all the project's
#     pages) that is not among them: a reader of the package never looks
#     for a page it lacks;
#   check_page.sh usage PAGE PROGRAM
#     the page documents what PROGRAM --help lists: its synopsis shows the
#     usage line as it is, OPTIONS has an entry for every option, and EXIT
#     STATUS one for every status.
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

shipped() {
	dir=$1
	shift
	for page in "$@"; do
		for ref in $(man -E UTF-8 -l "$page" | grep -o '[a-z][a-z_.-]*([1-9])' | sort -u); do
			name=${ref%"("*} section=${ref#*"("}
			target=$dir/$name.${section%")"}.gz
			[ -e "$target" ] || continue
			found=0
			for other in "$@"; do
				[ "${other##*/}" = "${target##*/}" ] && found=1
			done
			[ "$found" = 1 ] || fail "${page##*/} refers to $ref, which its package lacks"
		done
	done
}

# section PAGE NAME: the lines of section NAME as man shows them, wide
# enough that no line wraps, indentation dropped.
section() {
	MANWIDTH=1000 man -E UTF-8 -l "$1" | sed -n "/^$2\$/,/^[A-Z]/{/^[A-Z]/d;s/^ *//p;}"
}

usage() {
	page=$1 file=${1##*/}
	help=$("$2" --help) || { fail "$2 --help failed"; return; }
	usage=$(printf '%s\n' "$help" | sed -n '1s/^usage: //p')
	[ -n "$usage" ] || fail "$2 --help does not begin with 'usage: '"
	section "$page" SYNOPSIS | grep -qxF -- "$usage" ||
		fail "$file: the synopsis does not show '$usage':
$(section "$page" SYNOPSIS)"

	# Options are the help's lines that begin with one, such as
	# "  -h, --help" or "      --state"; each is an entry of OPTIONS,
	# short and long form alike.
	options=$(section "$page" OPTIONS)
	for option in $(printf '%s\n' "$help" | sed -n 's/^ *\(-[a-zA-Z], \)\{0,1\}\(--[a-z-]*\).*/\1\2/p' |
		tr -d ' '); do
		entry=$(printf '%s' "$option" | sed 's/,/, /')
		printf '%s\n' "$options" | grep -qE -- "^$entry( |$)" ||
			fail "$file: OPTIONS has no entry for $entry"
	done

	# Statuses are the numbers that begin lines after "Exit status:".
	statuses=$(section "$page" "EXIT STATUS")
	for status in $(printf '%s\n' "$help" | sed -n '/^Exit status:/,$s/^ *\([0-9][0-9]*\) .*/\1/p'); do
		printf '%s\n' "$statuses" | grep -qx -- "$status" ||
			fail "$file: EXIT STATUS has no entry for $status"
	done
	[ -n "${status:-}" ] || fail "$2 --help lists no exit status"
}

case $mode in
renders | shipped | usage) "$mode" "$@" ;;
*) echo "unknown mode $mode"; exit 64 ;;
esac
[ "$failed" = 0 ] && echo "$mode: as expected"
exit "$failed"
