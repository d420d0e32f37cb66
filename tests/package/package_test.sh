#!/bin/sh
# The Debian packages, checked the way a unit and a developer get them:
#   package_test.sh SETTINGS STEP
# SETTINGS is the build's settings.sh. The step "unpack" makes the packages
# with cpack and unpacks them into a temporary root with dpkg-deb -x; every
# other step reads that root and the .deb files, and nothing is installed on
# the machine (removal_on_unit installs on a simulated unit).
# The settings name the tools and paths, and the steps are called by name.
# shellcheck disable=SC2154,SC2317
set -eu
export LC_ALL=C
# shellcheck disable=SC1090
. "$1"
step=$2
debs=$work/debs root=$work/root
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The architecture the packages must claim and the multiarch directory
# they must use, for the ELF header the build expects (check_elf.sh holds
# the library to it).
case $elf_header in
*", Advanced Micro Devices X86-64") arch=amd64 multiarch=x86_64-linux-gnu ;;
*", PowerPC") arch=powerpc multiarch=powerpc-linux-gnu ;;
*) echo "FAIL: no package expectations for a library of $elf_header"; exit 1 ;;
esac
libdir=usr/lib/$multiarch
runtime=$debs/libquilcustom_${version}_$arch.deb
dev=$debs/libquilcustom-dev_${version}_$arch.deb

unpack() {
	rm -rf "$debs" "$root"
	"$cpack" --config "$cpack_config" -B "$debs" >"$work/cpack.log" 2>&1 ||
		{ cat "$work/cpack.log"; exit 1; }
	# These two and nothing else: development tools never reach a unit.
	made=$(cd "$debs" && printf '%s ' ./*.deb)
	[ "$made" = "./$(basename "$dev") ./$(basename "$runtime") " ] ||
		{ echo "FAIL: cpack made $made"; exit 1; }
	for deb in "$runtime" "$dev"; do
		"$dpkg_deb" -x "$deb" "$root"
	done
}

expect_field() { # DEB FIELD VALUE
	got=$("$dpkg_deb" -f "$1" "$2")
	[ "$got" = "$3" ] || fail "$(basename "$1"): $2 is '$got', expected '$3'"
}

expect_same() { # WHAT EXPECTED ACTUAL
	[ "$2" = "$3" ] || fail "$1 differ:
$(printf '%s\n' "$2" >"$work/expected"; printf '%s\n' "$3" | diff "$work/expected" - || true)"
}

glibc_versions_needed() {
	for f in "$root/$libdir/libquilcustom.so" "$root/usr/bin/"*; do
		"$readelf" -V -W "$f" | sed -n 's/.*Name: GLIBC_\([0-9.]*\) .*/\1/p'
	done | sort -u
}

control() {
	for deb in "$runtime" "$dev"; do
		expect_field "$deb" Version "$version"
		expect_field "$deb" Architecture "$arch"
		expect_field "$deb" Maintainer "$maintainer"
		expect_field "$deb" Priority optional
	done
	expect_field "$runtime" Package libquilcustom
	expect_field "$runtime" Section libs
	expect_field "$dev" Package libquilcustom-dev
	expect_field "$dev" Section libdevel
	expect_field "$dev" Depends "libquilcustom (= $version), libc6-dev"
	# As written in cmake/deb/: summary, then the extended lines indented.
	for deb in "$runtime" "$dev"; do
		name=$("$dpkg_deb" -f "$deb" Package)
		expect_same "$name description" "$(sed '1!s/^/ /' "$descriptions/$name.description")" \
			"$("$dpkg_deb" -f "$deb" Description)"
	done

	# libc6, new enough for every GLIBC_ version that the unpacked files
	# need, and procps for the service's /bin/kill.
	depends=$("$dpkg_deb" -f "$runtime" Depends)
	least=${depends#"libc6 (>= "}
	least=${least%%")"*}
	[ "$depends" = "libc6 (>= $least), procps" ] || fail "runtime Depends is '$depends'"
	for v in $(glibc_versions_needed); do
		[ "$(printf '%s\n%s\n' "$v" "$least" | sort -V | tail -n 1)" = "$least" ] ||
			fail "the files need GLIBC_$v, but the runtime has Depends: $depends"
	done

	# The ldconfig trigger that refreshes the linker cache, and the
	# maintainer scripts of the service, as in cmake/deb/; nothing else runs
	# at installation, and the dev package has nothing at all.
	expect_same "runtime control members" "-rw-r--r-- ./control
-rw-r--r-- ./md5sums
-rwxr-xr-x ./postinst
-rwxr-xr-x ./postrm
-rwxr-xr-x ./prerm
-rw-r--r-- ./triggers" "$(control_members "$runtime")"
	expect_same "dev control members" "-rw-r--r-- ./control
-rw-r--r-- ./md5sums" "$(control_members "$dev")"
	expect_same "runtime triggers" "activate-noawait ldconfig" "$("$dpkg_deb" -I "$runtime" triggers)"
	for script in postinst prerm postrm; do
		expect_same "runtime $script" "$(cat "$descriptions/$script")" \
			"$("$dpkg_deb" -I "$runtime" "$script")"
	done
}

control_members() { "$dpkg_deb" --ctrl-tarfile "$1" | tar -tv | awk '{print $1, $6}' | sort -k 2; }

listing() { "$dpkg_deb" -c "$1" | awk '{print $1, $2, $6}'; }

contents() {
	expect_same "runtime contents" "drwxr-xr-x root/root ./etc/
drwxr-xr-x root/root ./etc/redun/
drwxr-xr-x root/root ./etc/redun/role.d/
drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
-rw-r--r-- root/root ./lib/systemd/system/redun-role-hooks.service
drwxr-xr-x root/root ./lib/udev/
drwxr-xr-x root/root ./lib/udev/rules.d/
-rw-r--r-- root/root ./lib/udev/rules.d/60-redun.rules
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/quilcustom-selftest
-rwxr-xr-x root/root ./usr/bin/redun-role
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./$libdir/
-rw-r--r-- root/root ./$libdir/libquilcustom.so
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/libquilcustom/
-rw-r--r-- root/root ./usr/share/doc/libquilcustom/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/libquilcustom/benchmarks.md.gz
-rw-r--r-- root/root ./usr/share/doc/libquilcustom/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/libquilcustom/deploy.md.gz
drwxr-xr-x root/root ./usr/share/doc/libquilcustom/examples/
-rw-r--r-- root/root ./usr/share/doc/libquilcustom/examples/redun-role-hooks-strict.conf
-rwxr-xr-x root/root ./usr/share/doc/libquilcustom/examples/restart-services
-rwxr-xr-x root/root ./usr/share/doc/libquilcustom/examples/tell-users
-rw-r--r-- root/root ./usr/share/doc/libquilcustom/powerpc.md.gz
-rw-r--r-- root/root ./usr/share/doc/libquilcustom/tests.md.gz
-rw-r--r-- root/root ./usr/share/doc/libquilcustom/units.md.gz
drwxr-xr-x root/root ./usr/share/libquilcustom/
-rw-r--r-- root/root ./usr/share/libquilcustom/prompt.bash
-rw-r--r-- root/root ./usr/share/libquilcustom/prompt.fish
-rw-r--r-- root/root ./usr/share/libquilcustom/prompt.screenrc
-rw-r--r-- root/root ./usr/share/libquilcustom/prompt.tmux
-rw-r--r-- root/root ./usr/share/libquilcustom/prompt.zsh
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/quilcustom-selftest.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/redun-role.1.gz
drwxr-xr-x root/root ./usr/share/man/man7/
-rw-r--r-- root/root ./usr/share/man/man7/libquilcustom.7.gz" "$(listing "$runtime")"
	expect_same "dev contents" "drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/include/
-rw-r--r-- root/root ./usr/include/quilcustom.h
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./$libdir/
drwxr-xr-x root/root ./$libdir/cmake/
drwxr-xr-x root/root ./$libdir/cmake/quilcustom/
-rw-r--r-- root/root ./$libdir/cmake/quilcustom/quilcustomConfig.cmake
-rw-r--r-- root/root ./$libdir/cmake/quilcustom/quilcustomConfigVersion.cmake
-rw-r--r-- root/root ./$libdir/cmake/quilcustom/quilcustomTargets-relwithdebinfo.cmake
-rw-r--r-- root/root ./$libdir/cmake/quilcustom/quilcustomTargets.cmake
drwxr-xr-x root/root ./$libdir/pkgconfig/
-rw-r--r-- root/root ./$libdir/pkgconfig/quilcustom.pc
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/libquilcustom-dev/
-rw-r--r-- root/root ./usr/share/doc/libquilcustom-dev/changelog.gz
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man3/
-rw-r--r-- root/root ./usr/share/man/man3/redun_get_status.3.gz" "$(listing "$dev")"
}

expect_file() { # WHAT EXPECTED_FILE GZIPPED_FILE
	gzip -dc "$3" | cmp -s "$2" - || fail "$1 is not $(basename "$2") as in the repository"
}

documents() {
	# Each package's changelog is the repository's, and its first entry is
	# the packages' version.
	for doc in "$root/usr/share/doc/libquilcustom" "$root/usr/share/doc/libquilcustom-dev"; do
		expect_file "${doc#"$root"}/changelog.gz" "$docs/changelog" "$doc/changelog.gz"
		expect_same "${doc#"$root"} changelog version" "$version" \
			"$(gzip -dc "$doc/changelog.gz" | "$dpkg_parsechangelog" -l - -SVersion)"
	done
	# The README and the documents it links to, as in the repository but
	# for where their links lead; and every link of theirs but those to the
	# web and to a place in the same file leads to a file of the package.
	shipped=$root/usr/share/doc/libquilcustom
	for doc in "$readme" "$docs"/deploy.md "$docs"/units.md "$docs"/tests.md "$docs"/powerpc.md \
		"$docs"/benchmarks.md; do
		name=${doc##*/}
		[ -f "$shipped/$name.gz" ] || { fail "${shipped#"$root"}/$name.gz is missing"; continue; }
		gzip -dc "$shipped/$name.gz" | sed 's/](\([^)]*\))/](LINK)/g' >"$work/shipped.md"
		sed 's/](\([^)]*\))/](LINK)/g' "$doc" | cmp -s - "$work/shipped.md" ||
			fail "$name on the unit is not the repository's, but for its links"
		for target in $(gzip -dc "$shipped/$name.gz" | grep -o '](\([^)#][^)]*\))' |
			sed 's/^](\([^)#]*\).*/\1/' | grep -v '^[a-z]*://' | sort -u); do
			[ -e "$shipped/$target" ] || fail "$name on the unit links to $target, which it lacks"
		done
	done

	# The pages are this build's, and read as man-db reads them.
	for page in "$root"/usr/share/man/man*/*.gz; do
		cmp -s "$page" "$built_pages/${page##*/}" || fail "${page#"$root"} is not the built page"
	done
	sh "$check_page" renders "$root"/usr/share/man/man*/*.gz || failed=1

	# What the library's page names under /usr is where the packages put it.
	named=$(MANWIDTH=1000 man -l "$root/usr/share/man/man7/libquilcustom.7.gz" |
		grep -o '/usr/[^ ,;)]*' | sed 's/\.$//' | sort -u)
	printf '%s\n' "$named" | grep -qx "/$libdir/libquilcustom.so" ||
		fail "libquilcustom(7) does not name /$libdir/libquilcustom.so"
	for path in $named; do
		[ -e "$root$path" ] || fail "libquilcustom(7) names $path, which the packages lack"
	done
}

# lintian as an operator runs it (Debian's profile, its default tags), and
# the accepted tags, "PACKAGE: TAG: REASON", from lintian-accepted.txt.
lintian_tags() {
	if ! "$lintian" --no-cfg --ignore-lintian-env --profile debian --default-display-level \
		--no-override --fail-on none "$runtime" "$dev" >"$work/lintian.out" 2>"$work/lintian.err"; then
		cat "$work/lintian.err"
		fail "lintian did not run"
		return
	fi
	accepted=$(grep -v '^#' "$lintian_accepted")
	if printf '%s\n' "$accepted" | grep -v '^[^ :]*: [^ :]*: [^ ]'; then
		fail "lintian-accepted.txt: the lines above are not PACKAGE: TAG: REASON"
	fi
	accepted=$(printf '%s\n' "$accepted" | sed 's/^\([^ :]*: [^ :]*\):.*/\1/' | sort -u)
	# Any line but a tag's stays whole, and is not accepted.
	reported=$(sed 's/^[EWIPX]: \([^ :]*: [^ ]*\).*/\1/' "$work/lintian.out" | sort -u)
	unexpected=$(printf '%s\n' "$reported" | grep -vxF "$accepted" || true)
	[ -z "$unexpected" ] || fail "lintian reports tags that are not accepted:
$(grep -F "$unexpected" "$work/lintian.out")"
	stale=$(printf '%s\n' "$accepted" | grep -vxF "$reported" || true)
	[ -z "$stale" ] || fail "accepted tags that lintian no longer reports (drop them):
$stale"
}

library_elf() {
	sh "$check_elf" "$readelf" "$root/$libdir/libquilcustom.so" "$elf_header" || failed=1
	# A unit finds the library on the linker's own path, never through a
	# path of the build machine.
	for f in "$root/$libdir/libquilcustom.so" "$root/usr/bin/redun-role" \
		"$root/usr/bin/quilcustom-selftest"; do
		"$readelf" -d "$f" | grep -E '\((RPATH|RUNPATH)\)' && fail "$f carries a search path"
	done
	for f in "$root/usr/bin/redun-role" "$root/usr/bin/quilcustom-selftest"; do
		"$readelf" -d "$f" | grep -q '(NEEDED).*\[libquilcustom.so\]' ||
			fail "$f does not need libquilcustom.so"
	done
}

# The programs a unit runs carry Debian's full hardening, as a packaged
# build of them would: PIE, RELRO with BIND_NOW (a read-only GOT), and
# fortified calls where lintian finds unfortified ones. The library keeps
# its own flags and is not held to this.
hardening() {
	for f in "$root"/usr/bin/*; do
		name=${f#"$root"}
		"$readelf" -h "$f" | grep -q '^ *Type: *DYN' || fail "$name is not position-independent"
		"$readelf" -d "$f" | grep -q '(FLAGS_1).* PIE' || fail "$name is not marked PIE"
		"$readelf" -d "$f" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).* NOW' ||
			fail "$name is not linked with -z now"
		"$readelf" -lW "$f" | grep -q '^ *GNU_RELRO ' || fail "$name has no RELRO segment"
	done
	if ! "$lintian" --no-cfg --ignore-lintian-env --profile debian --display-info --no-override \
		--fail-on none --tags hardening-no-pie,hardening-no-relro,hardening-no-bindnow,hardening-no-fortify-functions \
		"$runtime" >"$work/hardening.out" 2>"$work/hardening.err"; then
		cat "$work/hardening.err"
		fail "lintian did not run"
	fi
	if grep '\[usr/bin/' "$work/hardening.out"; then
		fail "lintian finds the programs above without hardening"
	fi
}

# The service as systemd reads it on a unit: the runtime package alone,
# unpacked, with the target units that the service names (its [Install]
# section and its default dependencies) from this machine's systemd beside
# it. Rooted there, systemd-analyze verify checks every setting, that
# ExecStart names an executable of the package and, through MANPATH, that
# its Documentation page is in it. Any message it writes is a failure.
# systemd-analyze security rates the unit, alone and with the stricter
# drop-in, at no worse than they were rated when they were written.
service() {
	unit_root=$work/service-root
	rm -rf "$unit_root"
	"$dpkg_deb" -x "$runtime" "$unit_root"
	for target in multi-user.target sysinit.target basic.target shutdown.target; do
		cp "$systemd_targets/$target" "$unit_root/lib/systemd/system/" || fail "no $target here"
	done
	# What the unit runs from the packages it depends on, as they bring it.
	mkdir -p "$unit_root/bin"
	cp /bin/kill "$unit_root/bin/" || fail "no /bin/kill here (procps)"
	unit=$unit_root/lib/systemd/system/redun-role-hooks.service
	expect_verified "the service"
	# systemd's SIGKILL must come after the watcher's own, 5 s after its
	# SIGTERM to a hook.
	stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)$/\1/p' "$unit")
	[ "${stop:-0}" -gt 5 ] || fail "TimeoutStopSec '$stop' is not above the watcher's 5 s grace"
	hooks=$(sed -n 's/^ExecStart=.* --hooks \([^ ]*\).*/\1/p' "$unit")
	[ -d "$unit_root$hooks" ] || fail "the service's hook directory '$hooks' is not in the package"

	# Hooks mount for the whole unit, load modules, write sysctls and reach
	# terminals and the network: nothing in the default unit may give the
	# service a namespace, a read-only or hidden path, or a device list.
	forbidden=$(grep -E -o '^(ProtectSystem|ProtectHome|PrivateTmp|PrivateDevices|PrivateMounts|PrivateNetwork|PrivateUsers|PrivateIPC|ProtectKernelModules|ProtectKernelTunables|ProtectKernelLogs|ProtectControlGroups|ProtectClock|ProtectHostname|ProtectProc|ProcSubset|ReadOnlyPaths|ReadWritePaths|InaccessiblePaths|ExecPaths|NoExecPaths|TemporaryFileSystem|BindPaths|BindReadOnlyPaths|RootDirectory|RootImage|MountFlags|MountAPIVFS|NetworkNamespacePath|IPCNamespacePath|DevicePolicy|DeviceAllow|IPAddressDeny|LogNamespace)=' \
		"$unit" | tr '\n' ' ')
	[ -z "$forbidden" ] || fail "the service sets what stops some hooks: $forbidden"
	expect_exposure "the service" 7.7
	# The stricter drop-in, where an operator puts it.
	dropins=$unit_root/etc/systemd/system/redun-role-hooks.service.d
	mkdir -p "$dropins"
	cp "$unit_root/usr/share/doc/libquilcustom/examples/redun-role-hooks-strict.conf" \
		"$dropins/strict.conf" || fail "no stricter drop-in in the package"
	expect_verified "the service with the stricter drop-in"
	expect_exposure "the service with the stricter drop-in" 4.1
	# A stop's SIGTERM goes to the watcher alone, which gives its running
	# hook's group the watcher's own grace; what is left once the watcher
	# has exited gets SIGKILL. The last assignment, a drop-in's too, holds.
	kill_mode=$(cat "$unit" "$dropins/strict.conf" | sed -n 's/^KillMode=//p' | tail -n 1)
	[ "$kill_mode" = mixed ] || fail "the service's KillMode is '$kill_mode', not mixed"
}

expect_verified() { # WHAT
	if ! out=$(MANPATH=$unit_root/usr/share/man "$systemd_analyze" verify --root="$unit_root" \
		"$unit" 2>&1) || [ -n "$out" ]; then
		fail "$1: systemd-analyze verify:
$out"
	fi
}

# expect_exposure WHAT MOST: systemd-analyze security rates the service in
# $unit_root at MOST or lower (safer).
expect_exposure() {
	line=$("$systemd_analyze" security --offline=true --root="$unit_root" \
		redun-role-hooks.service 2>&1 | grep 'Overall exposure level') ||
		{ fail "$1: systemd-analyze security gave no exposure level"; return; }
	level=$(printf '%s\n' "$line" | sed -n 's/.*: \([0-9][0-9]*\.[0-9]\) .*/\1/p')
	if [ -z "$level" ] || ! awk -v got="$level" -v most="$2" 'BEGIN { exit !(got <= most) }'; then
		fail "$1: exposure '$line', expected at most $2"
	fi
}

# The service's command line as systemd splits it (plain words here), run
# from the unpacked root on a simulated unit whose hook directory is where
# the command names it: the watcher takes it, tells the role it found, and
# ends as its reader goes.
service_on_unit() {
	unit=$root/lib/systemd/system/redun-role-hooks.service
	command=$(sed -n 's/^ExecStart=//p' "$unit")
	case $command in
	*[\"\'\\%\$]*) fail "ExecStart is more than plain words: $command"; return ;;
	/usr/bin/redun-role | "/usr/bin/redun-role "*) ;;
	*) fail "ExecStart runs $command, not /usr/bin/redun-role"; return ;;
	esac
	hooks=$(sed -n 's/^ExecStart=.* --hooks \([^ ]*\).*/\1/p' "$unit")
	set -f
	# shellcheck disable=SC2086 # the unit's words
	set -- $command
	set +f
	program=$root$1
	shift
	# shellcheck disable=SC2016
	seen=$(on_unit "" sh -c '
		[ -z "$1" ] || mkdir -p "$1" || exit 99
		shift
		{ { "$@" 3>&-; echo "exit $?" >&3; } | head -n 1; } 3>&1' sh "$hooks" \
		env LD_LIBRARY_PATH="$root/$libdir" "$program" "$@") && rc=0 || rc=$?
	case $rc in
	0) ;;
	77) skip "redun-unit cannot make a unit here" ;;
	*) fail "the unit exited $rc: $seen"; return ;;
	esac
	expect_same "the service's command on a unit" "active start 2
exit 4" "$seen"
}

# Runs COMMAND as root in a mount namespace of its own (in a user namespace
# for an ordinary user): what it mounts there reaches nothing outside.
in_mount_namespace() {
	if [ "$(id -u)" = 0 ]; then
		"$unshare" --mount "$@"
	else
		"$unshare" --mount --map-root-user "$@"
	fi
}

# The example hooks from the package, each run as the watcher runs it, in a
# mount namespace of its own where a stand-in is bound over systemctl and
# wall: it records its arguments and input, and nothing reaches the
# machine's services or terminals. Each bind is checked before a hook runs.
# First on the hook's PATH, quilcustom-selftest is the package's, on a
# standby unit named unit-a played by the test double; the hook itself and
# the machine's programs load neither library, as on a unit that loads the
# library only through pam_env or a service's LD_PRELOAD.
#   run_hook HOOK NEW PREVIOUS MARK_CHANGED [LIST]
# sets hook_status, hook_out, hook_calls; LIST is restart-services' list
# (default: the one of failing.service and getty@*.service).
run_hook() {
	: >"$hooks_dir/calls"
	# shellcheck disable=SC2016
	hook_out=$(cd "$hooks_dir/cwd" && in_mount_namespace sh -c '
		set -eu
		export PATH=/usr/bin:/bin
		bin=${1%/*}/bin
		for tool in systemctl wall; do
			real=$(readlink -f "$(command -v "$tool")")
			mount --bind "$1" "$real"
			cmp -s "$1" "$real"
		done
		shift
		exec env -i PATH="$bin:$PATH" "$@"' sh "$hooks_dir/stand-in" \
		QC_CALLS="$hooks_dir/calls" REDUN_RESTART_LIST="${5:-$hooks_dir/list}" \
		REDUN_ROLE="$2" REDUN_PREVIOUS_ROLE="$3" REDUN_MARK_CHANGED="$4" \
		"$root/usr/share/doc/libquilcustom/examples/$1" "$2" "$3" 2>&1) && hook_status=0 ||
		hook_status=$?
	hook_calls=$(cat "$hooks_dir/calls")
}

expect_hook() { # WHAT STATUS CALLS
	[ "$hook_status" = "$2" ] || fail "$1 exited $hook_status, expected $2: $hook_out"
	expect_same "$1 calls" "$3" "$hook_calls"
}

example_hooks() {
	hooks_dir=$work/example-hooks
	rm -rf "$hooks_dir"
	mkdir -p "$hooks_dir/cwd"
	cat >"$hooks_dir/stand-in" <<'STAND_IN'
#!/bin/sh
{ echo "${0##*/} $*"; [ "${0##*/}" != wall ] || cat; } >>"$QC_CALLS"
[ "$*" != "try-restart -- failing.service" ]
STAND_IN
	chmod 755 "$hooks_dir/stand-in"
	printf 'failing.service  # restarts, and fails\n\n  getty@*.service\n' >"$hooks_dir/list"
	# The shell would expand the unit pattern to this file.
	: >"$hooks_dir/cwd/getty@tty1.service"
	mkdir "$hooks_dir/bin"
	{
		echo '#!/bin/sh'
		if [ -n "$emulator" ]; then
			printf 'exec %s' "$emulator"
			for v in $(standby_vars unit-a); do printf ' -E %s' "$v"; done
		else
			printf 'exec env %s' "$(standby_vars unit-a)"
		fi
		printf ' %s\n' "$root/usr/bin/quilcustom-selftest"
	} >"$hooks_dir/bin/quilcustom-selftest"
	chmod 755 "$hooks_dir/bin/quilcustom-selftest"

	run_hook restart-services active undetermined 0
	expect_hook "restart-services with the name unchanged" 0 ""
	run_hook restart-services standby active 1
	expect_hook "restart-services after a failover" 1 "systemctl try-restart -- failing.service
systemctl try-restart -- getty@*.service"
	# No list, or one of comments and blank lines alone: nothing to restart,
	# and nothing wrong.
	run_hook restart-services standby active 1 "$hooks_dir/no-list"
	expect_hook "restart-services without a list" 0 ""
	printf '# none yet\n\n  \t\n' >"$hooks_dir/comments"
	run_hook restart-services standby active 1 "$hooks_dir/comments"
	expect_hook "restart-services with a list of comments alone" 0 ""

	run_hook tell-users standby active 1
	[ "$hook_status" = 0 ] || fail "tell-users after a failover exited $hook_status: $hook_out"
	message=$(printf '%s\n' "$hook_calls" | sed 1d | tr '\n' ' ')
	[ "$(printf '%s\n' "$hook_calls" | head -n 1)" = "wall " ] ||
		fail "tell-users did not call wall with its message as input: $hook_calls"
	for says in "changed from active to standby" 'see the host name "unit-a(standby)"' \
		"open before" "still show the old name" "prompt.bash"; do
		case $message in
		*"$says"*) ;;
		*) fail "tell-users does not say '$says': $message" ;;
		esac
	done
	run_hook tell-users active undetermined 0
	expect_hook "tell-users with the name unchanged" 0 ""
	run_hook tell-users active start 1
	expect_hook "tell-users after a boot" 0 ""
}

# The runtime's prerm, run as dpkg runs it into another root (DPKG_ROOT),
# in an operator's UTF-8 locale: in a mount namespace whose /run says
# systemd runs, with stand-ins for systemd's tools first on PATH recording
# each call.
#   run_prerm ACTION  sets prerm_status, prerm_err (its standard error), prerm_calls
run_prerm() {
	: >"$prerm_dir/calls"
	# shellcheck disable=SC2016
	prerm_err=$(in_mount_namespace sh -c '
		mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system || exit 99
		exec "$@"' sh env PATH="$prerm_dir/stand-ins:$PATH" DPKG_ROOT="$prerm_dir/root" LC_ALL=C.UTF-8 \
		"$prerm_dir/control/prerm" "$1" 2>&1 >/dev/null) && prerm_status=0 || prerm_status=$?
	prerm_calls=$(cat "$prerm_dir/calls")
}

# prerm_row WHAT KIND TEXT [ENTRY...]: the root's etc/ld.so.preload is KIND
# (absent, file holding printf's TEXT, directory, unreadable); a removal is
# refused exactly when ENTRY... are given, and says which; an upgrade goes on.
prerm_row() {
	what=$1 kind=$2 text=$3
	shift 3
	preload=$prerm_dir/root/etc/ld.so.preload
	rm -rf "$prerm_dir/root"
	mkdir -p "$prerm_dir/root/etc"
	# shellcheck disable=SC2059 # TEXT is the row's format
	case $kind in
	absent) ;;
	file) printf "$text" >"$preload" ;;
	directory) mkdir "$preload" ;;
	# Refuses even root: opens, then fails its first read.
	unreadable) ln -s /proc/self/clear_refs "$preload" ;;
	esac
	run_prerm remove
	[ "$prerm_status" != 99 ] || fail "$what: no mount namespace for the prerm: $prerm_err"
	if [ "$kind" = unreadable ]; then
		case $prerm_status:$prerm_err in
		0:*) fail "$what: removal was not refused" ;;
		*"cannot read $preload"*) ;;
		*) fail "$what: the refusal does not say it cannot read $preload: $prerm_err" ;;
		esac
	elif [ $# = 0 ]; then
		if [ "$prerm_status" != 0 ] || [ -n "$prerm_err" ]; then
			fail "$what: removal exited $prerm_status, said: $prerm_err"
		fi
	else
		[ "$prerm_status" != 0 ] || fail "$what: removal was not refused"
		expect_same "$what: entries named" "$(printf '  %s\n' "$@")" \
			"$(printf '%s\n' "$prerm_err" | grep '^  ')"
		case $prerm_err in
		*"Delete each entry listed from $preload first"*) ;;
		*) fail "$what: the refusal does not say to delete the entries from $preload: $prerm_err" ;;
		esac
	fi
	[ -z "$prerm_calls" ] || fail "$what: removal into another root called $prerm_calls"
	run_prerm upgrade
	if [ "$prerm_status" != 0 ] || [ -n "$prerm_err$prerm_calls" ]; then
		fail "$what: upgrade exited $prerm_status, said: $prerm_err, called: $prerm_calls"
	fi
}

# What ld.so loads from each file was seen on glibc 2.36, from the names it
# prints for missing libraries: entries apart at spaces, tabs, newlines and
# colons, and comments that are not all blanked, so that a commented-out
# entry may still be loaded.
prerm_preload() {
	prerm_dir=$work/prerm
	rm -rf "$prerm_dir"
	mkdir -p "$prerm_dir/stand-ins"
	"$dpkg_deb" -e "$runtime" "$prerm_dir/control"
	for tool in deb-systemd-invoke deb-systemd-helper systemctl; do
		# shellcheck disable=SC2016 # expanded by the stand-in
		printf '#!/bin/sh\necho "${0##*/} $*" >>"%s"\n' "$prerm_dir/calls" \
			>"$prerm_dir/stand-ins/$tool"
		chmod 755 "$prerm_dir/stand-ins/$tool"
	done
	lib=/$libdir/libquilcustom.so
	prerm_row "no ld.so.preload" absent ""
	prerm_row "an empty ld.so.preload" file ""
	prerm_row "another library" file "/$libdir/libother.so\n"
	prerm_row "the library" file "$lib\n" "$lib"
	prerm_row "the library among others on a line, and by another path" file \
		"/opt/a.so $lib /lib/$multiarch/libquilcustom.so\n" "$lib" "/lib/$multiarch/libquilcustom.so"
	prerm_row "tab, newline and colon apart, no final newline" file \
		"/opt/a.so\t/opt/b.so\n/opt/c.so:$lib" "$lib"
	prerm_row "its bare name" file "libquilcustom.so\n" libquilcustom.so
	prerm_row "a path with a byte that is no UTF-8" file "/opt/\377/libquilcustom.so\n" \
		"$(printf '/opt/\377/libquilcustom.so')"
	# A carriage return is part of a name for ld.so.
	prerm_row "names that merely hold the library's" file \
		"libquilcustom.so.bak /x/notlibquilcustom.so /x/libquilcustom.so/y libquilcustom.so\r\n"
	prerm_row "an entry with a comment after it" file "$lib# both units\n" "$lib"
	# ld.so loads "libquilcustom.so" from both.
	prerm_row "commented out, after a comment" file "# unit-wide\n# $lib\n" "$lib"
	prerm_row "a commented word ending in the name" file \
		"#xxxxxxxxxxxxxxxx\n# /opt/xlibquilcustom.so\n" /opt/xlibquilcustom.so
	# ld.so stops at the NUL, after loading the library.
	prerm_row "the library, then a NUL" file "$lib\000junk\n" "$lib"
	prerm_row "a directory" directory ""
	prerm_row "a file that cannot be read" unreadable ""
}

# The runtime's maintainer scripts, each run as dpkg runs it for an action,
# on a simulated unit of its own, where systemd runs or not (its /run says
# so). A stand-in is bound over each of systemd's tools where the scripts'
# PATH finds them (and the bind checked): it records the call in a scratch
# directory, answers deb-systemd-helper's questions for the row's service,
# and fails every call that would change something, as a unit's broken
# systemd would: the scripts go on all the same. A tool the binds miss
# changes the unit alone.
#   script_row WHAT SERVICE SYSTEMD CALLS SCRIPT ARG...
# SERVICE: new (never installed), disabled or enabled; SYSTEMD: runs or none.
script_row() {
	what=$1 service=$2 systemd=$3 calls=$4 script=$5
	shift 5
	: >"$scripts_dir/calls"
	# shellcheck disable=SC2016
	out=$(on_unit "$scripts_dir" sh -c '
		stand_in=$1 systemd=$2
		shift 2
		export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
		if [ "$systemd" = runs ]; then mkdir -p /run/systemd/system || exit 99; fi
		for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
			real=$(readlink -f "$(command -v "$tool")") && mount --bind "$stand_in" "$real" &&
				cmp -s "$stand_in" "$real" || exit 99
		done
		exec env -i PATH="$PATH" "$@"' sh "$scripts_dir/stand-in" "$systemd" \
		QC_CALLS="$scripts_dir/calls" QC_SERVICE="$service" \
		"$scripts_dir/control/$script" "$@" 2>&1) && rc=0 || rc=$?
	case $rc in
	0) ;;
	77) skip "redun-unit cannot make a unit here" ;;
	99) fail "$what: no stand-ins on the unit: $out"; return ;;
	*) fail "$what: $script $* exited $rc: $out" ;;
	esac
	expect_same "$what: calls" "$calls" "$(cat "$scripts_dir/calls")"
}

lines() { printf '%s\n' "$@"; }

maintainer_scripts() {
	scripts_dir=$work/maintainer-scripts
	rm -rf "$scripts_dir"
	mkdir -p "$scripts_dir"
	"$dpkg_deb" -e "$runtime" "$scripts_dir/control"
	cat >"$scripts_dir/stand-in" <<'STAND_IN'
#!/bin/sh
echo "${0##*/} $*" >>"$QC_CALLS"
case "${0##*/} $*" in
"deb-systemd-helper debian-installed "*) [ "$QC_SERVICE" != new ] ;;
"deb-systemd-helper --quiet was-enabled "*) [ "$QC_SERVICE" = enabled ] ;;
*) exit 1 ;;
esac
STAND_IN
	chmod 755 "$scripts_dir/stand-in"
	# The calls, by what each does to redun-role-hooks.service.
	s=redun-role-hooks.service
	installed="deb-systemd-helper debian-installed $s"
	enabled="deb-systemd-helper --quiet was-enabled $s"
	enable="deb-systemd-helper enable $s" state="deb-systemd-helper update-state $s"
	reload="systemctl --system daemon-reload" restart="deb-systemd-invoke try-restart $s"
	# Never enabled by the package, an operator's enabling kept (its links
	# made anew); restarted only by an upgrade, and only if it runs.
	script_row "a first install" new runs "$(lines "$installed" "$state" "$reload")" \
		postinst configure ""
	script_row "an upgrade, the service disabled" disabled runs \
		"$(lines "$installed" "$enabled" "$state" "$reload" "$restart")" postinst configure 0.9
	script_row "an upgrade, the service enabled" enabled runs \
		"$(lines "$installed" "$enabled" "$enable" "$state" "$reload" "$restart")" \
		postinst configure 0.9
	script_row "an upgrade without systemd" enabled none \
		"$(lines "$installed" "$enabled" "$enable" "$state")" postinst configure 0.9
	# Stopped by a removal alone: an upgrade leaves it to the restart.
	script_row "the prerm of an upgrade" enabled runs "" prerm upgrade 1.0
	script_row "the prerm of a removal" enabled runs "deb-systemd-invoke stop $s" prerm remove
	script_row "the prerm of a removal without systemd" enabled none "" prerm remove
	# systemd forgets the unit after a removal; a purge removes the links
	# and the state that the enabling left.
	script_row "the postrm of an upgrade" enabled runs "" postrm upgrade 1.0
	script_row "the postrm of a removal" enabled runs "$reload" postrm remove
	script_row "the postrm of a removal without systemd" enabled none "" postrm remove
	script_row "the postrm of a purge" enabled runs "deb-systemd-helper purge $s" postrm purge
}

# A test this machine cannot run is skipped, with the reason, except in CI.
skip() {
	if [ "${CI:-}" = true ]; then
		echo "FAIL: CI must run this, but: $*"
		exit 1
	fi
	echo "SKIP: $*"
	exit 77
}

# on_unit DIR COMMAND...: runs COMMAND on a simulated unit, the machine's
# directory DIR (if not empty) writable there, as root of a user and mount
# namespace made in the unit, which gives nobody the right to mount. Its
# /run is a fresh one, where no systemd runs. Exit status 99: no namespace.
on_unit() {
	dir=$1
	shift
	# shellcheck disable=SC2016
	"$redun_unit" ${dir:+--rw "$dir"} -- "$unshare" --mount --map-root-user sh -c '
		mount -t tmpfs -o mode=0755 tmpfs /run || exit 99
		exec "$@"' sh "$@"
}

# dpkg -i and dpkg -r of the runtime package on a simulated unit whose
# /etc/ld.so.preload names the library: the removal is refused, and done
# once the entry is gone. Every directory of the unit is an overlay of its
# own, so its dpkg changes only the unit's database; ld.so.cache is the
# unit's own copy for the ldconfig trigger to rewrite. The machine's
# database is checked afterwards all the same.
removal_on_unit() {
	# In an ordinary user's unit, /var/lib/dpkg belongs to an unmapped
	# user, and dpkg cannot open its database.
	[ "$(id -u)" = 0 ] || skip "dpkg on a simulated unit needs root"
	database=/var/lib/dpkg/status
	! grep -qx 'Package: libquilcustom' "$database" ||
		skip "this machine has libquilcustom installed"
	before=$(cksum <"$database")
	lib=/$libdir/libquilcustom.so
	printf '%s\n' "$lib" >"$work/unit-preload"
	seen=$("$redun_unit" --etc ld.so.cache=/etc/ld.so.cache --etc "ld.so.preload=$work/unit-preload" \
		-- sh "$source/removal_on_unit.sh" "$runtime" "$lib") && rc=0 || rc=$?
	case $rc in
	0) ;;
	77) skip "redun-unit cannot make a unit here" ;;
	*) fail "the unit exited $rc" ;;
	esac
	expect_same "what the unit saw" "install: done
status: install ok installed
library: there
a program says: nothing
stops: 0
removal: refused
libquilcustom: not removed: /etc/ld.so.preload names the library:
  $lib
status: deinstall ok installed
library: there
a program says: nothing
stops: 0
removal: done
status: deinstall ok config-files
library: gone
a program says: nothing
stops: 1" "$seen"
	[ "$(cksum <"$database")" = "$before" ] || fail "the machine's $database changed"
	! grep -qx 'Package: libquilcustom' "$database" || fail "the machine's $database lists libquilcustom"
}

# The settings that make a program from the unpacked root see a standby
# unit named NAME, played by the test double.
standby_vars() {
	echo "LD_LIBRARY_PATH=$root/$libdir LD_PRELOAD=$double QC_DOUBLE_HOSTNAME=$1 QC_DOUBLE_STATE=3"
}

# Runs PROGRAM from the unpacked root on a standby unit named "unit", played
# by the test double; under an emulator the settings go to the program.
run_on_standby() {
	vars=$(standby_vars unit)
	if [ -n "$emulator" ]; then
		# shellcheck disable=SC2046,SC2086
		set -- $emulator $(for v in $vars; do printf -- '-E %s ' "$v"; done) "$@"
	else
		# shellcheck disable=SC2086
		set -- env $vars "$@"
	fi
	"$@"
}

expect_run() { # WHAT RC STDOUT PROGRAM
	out=$(run_on_standby "$4") && rc=0 || rc=$?
	[ "$rc" = "$2" ] || fail "$1 exited $rc, expected $2"
	expect_same "$1 output" "$3" "$out"
}

consumer_runs() {
	expect_run "consumer $1" 0 "library: $root/$libdir/libquilcustom.so
trailer: (standby)
redun_get_status: 0 state 3
gethostname: unit(standby)" "$1"
}

consumer_pkg_config() {
	set -- PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$root/$libdir/pkgconfig" \
		PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1
	expect_same "pkg-config version" "$version" "$(env "$@" "$pkg_config" --modversion quilcustom)"
	flags=$(env "$@" "$pkg_config" --cflags --libs quilcustom | sed 's/ *$//')
	expect_same "pkg-config flags" "-I$root/usr/include -L$root/$libdir -lquilcustom" "$flags"
	# shellcheck disable=SC2086
	"$cc" -Wall -Werror -o "$work/consumer-pkg-config" "$source/consumer.c" $flags ||
		{ fail "the consumer does not build with pkg-config"; return; }
	consumer_runs "$work/consumer-pkg-config"
}

consumer_find_package() {
	build=$work/consumer-find-package
	rm -rf "$build"
	if [ -n "$toolchain" ]; then
		# A cross build finds packages inside its root path: add the root.
		printf 'include("%s")\nlist(APPEND CMAKE_FIND_ROOT_PATH "%s")\n' "$toolchain" "$root" \
			>"$work/consumer-toolchain.cmake"
		set -- -DCMAKE_TOOLCHAIN_FILE="$work/consumer-toolchain.cmake" -DCMAKE_PREFIX_PATH=/usr
	else
		set -- -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$root/usr"
	fi
	if ! "$cmake" -S "$source/consumer" -B "$build" -DEXPECT_PREFIX="$root/usr" "$@" \
		>"$build.log" 2>&1 || ! "$cmake" --build "$build" >>"$build.log" 2>&1; then
		cat "$build.log"
		fail "the consumer does not build with find_package"
		return
	fi
	consumer_runs "$build/consumer"
}

programs() {
	expect_run "redun-role" 1 "standby" "$root/usr/bin/redun-role"
	expect_run "quilcustom-selftest" 1 "unit(standby)" "$root/usr/bin/quilcustom-selftest"
}

case $step in
unpack | control | contents | documents | lintian_tags | library_elf | hardening | service | \
	service_on_unit | example_hooks | consumer_pkg_config | consumer_find_package | programs | \
	prerm_preload | maintainer_scripts | removal_on_unit)
	"$step" ;;
*) echo "unknown step $step"; exit 64 ;;
esac
[ "$failed" = 0 ] && echo "$step: as expected for $arch"
exit "$failed"
