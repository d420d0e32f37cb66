#!/bin/sh
# Installs the Debian packages in dev/packages.txt that are missing.
# As root it uses apt-get; otherwise it names what to install and fails.
set -eu
here=$(dirname "$0")
missing=
for pkg in $(grep -v '^#' "$here/packages.txt"); do
	dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
		missing="$missing $pkg"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
	echo "installing:$missing"
	export DEBIAN_FRONTEND=noninteractive
	apt-get update -qq
	# shellcheck disable=SC2086
	apt-get install -y -qq --no-install-recommends $missing >/dev/null
else
	echo "missing packages:$missing" >&2
	echo "install them with: sudo apt-get install$missing" >&2
	exit 1
fi
