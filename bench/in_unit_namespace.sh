#!/bin/sh
# in_unit_namespace.sh [--device PATH] COMMAND...
#
# Runs COMMAND in a private mount namespace that plays a unit at the real
# paths: "/etc/hostname" is a fixture whose first line is "bench-unit", and
# "/dev/redun" is PATH (the simulated device) bound there or, without
# --device, an empty regular file that only stands in for the node. /dev is
# a fresh tmpfs there, holding /dev/null and /dev/redun.
#
# Every mount is made after the namespace's mounts were made private, so the
# machine's own /etc and /dev are never touched. Needs root, or unprivileged
# user namespaces (the caller is then root inside). Exits 77 when neither is
# available.
set -eu

if [ "${1:-}" != --inside ]; then
	if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
		unshare_opts=-m
	elif unshare -rm true 2>/dev/null; then
		unshare_opts=-rm
	else
		echo "no private mount namespace here (needs root or user namespaces)" >&2
		exit 77
	fi
	# The stage is a mount point inside only; its directory is removed here,
	# once the namespace and its mounts are gone.
	stage=$(mktemp -d)
	rc=0
	unshare $unshare_opts sh "$0" --inside "$stage" "$@" || rc=$?
	rmdir "$stage"
	exit "$rc"
fi
stage=$2
shift 2

device=
if [ "${1:-}" = --device ]; then
	device=$2
	shift 2
fi
[ -e /etc/hostname ] || { echo "/etc/hostname is missing: nothing to bind the fixture over" >&2; exit 1; }

mount --make-rprivate /
mount -t tmpfs -o mode=700 qc-stage "$stage"
printf 'bench-unit\n' >"$stage/hostname"
: >"$stage/device" >"$stage/null"
# Held before /dev is hidden: the simulated node may itself live there.
[ -z "$device" ] || mount --bind "$device" "$stage/device"
mount --bind /dev/null "$stage/null"

mount --bind "$stage/hostname" /etc/hostname
mount -t tmpfs -o mode=755 qc-dev /dev
: >/dev/null >/dev/redun
mount --bind "$stage/null" /dev/null
mount --bind "$stage/device" /dev/redun

exec "$@"
