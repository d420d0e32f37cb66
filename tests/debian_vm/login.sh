#!/bin/bash
# An operator's login on a standby unit set up as docs/deploy.md says for
# login shells: the library through pam_env (no /etc/ld.so.preload), the
# prompt file turned on in /etc/bash.bashrc, an ordinary account made from
# skel's files. The login is an interactive bash on a terminal: its prompt
# and its terminal title (skel's, for an xterm) follow a failover from the
# next prompt on, where bash's own \h keeps the name it started with.
# shellcheck source-path=SCRIPTDIR source=../../dev/units/debian-unit/guest/lib.sh
. "$QC_LIB"

lib=/usr/lib/x86_64-linux-gnu/libquilcustom.so
install_packages
load_driver role=standby
prompt_file=$(dpkg -L libquilcustom | grep '/prompt\.bash$') ||
	fail "the package ships no prompt.bash: $(dpkg -L libquilcustom | grep prompt)"
echo "LD_PRELOAD DEFAULT=$lib" >>/etc/security/pam_env.conf
echo "[ -r $prompt_file ] && . $prompt_file" >>/etc/bash.bashrc
useradd -m -s /bin/bash op
[ ! -e /etc/ld.so.preload ] || fail "the unit preloads unit-wide: $(cat /etc/ld.so.preload)"

# The terminal's output, drained through a pipe and bounded; head's own
# output unbuffered, so that each prompt shows as it comes.
mkfifo /tmp/login.in
(
	set -o pipefail
	TERM=xterm timeout -k 5 300 script -qfc 'su -l op' /dev/null </tmp/login.in |
		stdbuf -o0 head -c 1000000 >/tmp/login.out
) &
login=$!
exec 3>/tmp/login.in

shown() {
	echo "the terminal showed:"
	cat -v /tmp/login.out
	echo
	echo "/etc/bash.bashrc ends with: $(tail -1 /etc/bash.bashrc)"
}
# What the terminal showed after the command that printed MARK: its output,
# then the next prompt (and readline's codes after it). Each command is
# sent as `echo "mark""-N"`, so that the terminal's echo of it never
# matches.
after() {
	local out
	out=$(cat /tmp/login.out)
	[[ $out == *"$1"* ]] && printf '%s' "${out#*"$1"}"
}
prompted_after() {
	[[ $(after "$1") == *'$ '* ]]
}
# send LINE MARK: types LINE and waits for the prompt after MARK.
send() {
	printf '%s\n' "$1" >&3
	(wait_for 60 "a prompt after $2" prompted_after "$2") || { shown; exit 1; }
}

(wait_for 60 "the login's first prompt" grep -q 'op@unit-a' /tmp/login.out) || { shown; exit 1; }
# shellcheck disable=SC2016 # expanded by the login shell
send 'echo "mark""-1 $(grep -c libquilcustom /proc/$$/maps)"' mark-1
rest=$(after mark-1)
[[ $rest =~ ^\ [1-9] ]] || { shown; fail "the login shell did not load $lib"; }
if [[ $rest != *']0;op@unit-a(standby): ~'*'op@unit-a(standby):~$ '* ]]; then
	shown
	fail "the prompt on the standby unit is not skel's with unit-a(standby)"
fi

flip active
send 'echo "mark""-2"' mark-2
rest=$(after mark-2)
if [[ $rest != *']0;op@unit-a: ~'*'op@unit-a:~$ '* || $rest == *standby* ]]; then
	shown
	fail "the prompt after the next command does not show unit-a, unmarked"
fi

printf 'exit\n' >&3
exec 3>&-
status=0
wait "$login" || status=$?
[ "$status" = 0 ] || { shown; fail "the login ended with status $status"; }
