#!/bin/sh
# run_group.sh DEBIAN_UNIT DEBS_DIR SCRIPT...: one boot of the Debian unit
# running the scripts, with the runtime and development packages of DEBS_DIR.
set -eu
unit=$1 debs=$2
shift 2

for deb in "$debs"/*.deb; do
	[ -f "$deb" ] || { echo "no packages in $debs"; exit 1; }
	set -- --deb "$deb" "$@"
done
exec "$unit" "$@"
