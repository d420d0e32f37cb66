#!/bin/sh
# Builds the Debian packages for amd64 and for powerpc (cross-built) into
# out/. For each architecture the workflow preset configures for /usr,
# builds, tests the packages (made, unpacked into a temporary root, built
# against and run from there), then writes them.
set -eu
cd "$(dirname "$0")/.."
dev/setup.sh
for preset in deb-amd64 deb-powerpc; do
	echo "=== $preset"
	cmake --workflow --preset "$preset"
done
ls -l out/*.deb
