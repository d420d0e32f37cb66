# Makes every interactive bash prompt show the host name as it is at that
# prompt, so that a prompt follows a failover of the unit. Opt in by adding
# to /etc/bash.bashrc:
#
#     [ -r /usr/share/libquilcustom/prompt.bash ] && . /usr/share/libquilcustom/prompt.bash
#
# bash reads the name once, at start, for \h, \H and $HOSTNAME. Before each
# prompt, this asks `hostname` (which the library answers) and writes the
# name into a copy of the prompt it keeps with \h and \H in place: the
# prompt that ~/.bashrc sets after /etc/bash.bashrc ran (Debian's skel one
# with \h, its terminal title too) is taken up at the first prompt, and so
# is any later PS1 of the user's. $HOSTNAME follows as well.
#
# Needs bash 5.1 or later (PROMPT_COMMAND as an array); in a
# non-interactive shell, and when sourced again, it does nothing.

[ -n "${BASH_VERSION-}" ] || return 0
[[ $- == *i* ]] || return 0
((BASH_VERSINFO[0] * 100 + BASH_VERSINFO[1] >= 501)) || return 0

# Sets the variable $1 to $2 written so that bash's decoding and expansion
# of PS1 give $2 back as it is: nothing in a name runs, expands or counts as
# a prompt escape. bash 5.2 decodes PS1 first (a backslash starts an escape;
# in posix mode ! is the history number and !! a !), then, with promptvars
# on or in posix mode whatever promptvars says, expands the result as if
# between double quotes, where \, $ and ` are taken up. The quoting for the
# expansion is done first, as it is undone last.
__libquilcustom_prompt_quote() {
	local text=$2 b=\\
	if shopt -q promptvars || shopt -oq posix; then
		text=${text//"$b"/"$b$b"}
		text=${text//'$'/"$b\$"}
		text=${text//'`'/"$b\`"}
	fi
	text=${text//"$b"/"$b$b"}
	if shopt -oq posix; then
		text=${text//!/!!}
	fi
	printf -v "$1" '%s' "$text"
}

# Runs before each prompt. bash keeps $? for the prompt and the commands
# after it; a failure returned here would only end a `set -e` shell.
__libquilcustom_prompt() {
	local name
	# A failed query's diagnostic line before every prompt would bury the
	# session; the name is then the bare one, as the library gives it.
	name=$(command hostname 2>/dev/null) && [[ -n $name ]] || return 0
	HOSTNAME=$name

	# A PS1 other than the one made here was set by someone else: it is the
	# new template.
	if [[ ${PS1-} != "${__libquilcustom_prompt_made-}" ]]; then
		__libquilcustom_prompt_template=${PS1-}
	fi

	local nocase='' short full rest made='' pair=\\\\ part
	if shopt -q nocasematch; then
		nocase=1
		shopt -u nocasematch
	fi
	__libquilcustom_prompt_quote short "${name%%.*}"
	__libquilcustom_prompt_quote full "$name"
	# Split at each escaped backslash first, so that \\h stays a backslash
	# and an h.
	rest=${__libquilcustom_prompt_template-}
	while :; do
		part=${rest%%"$pair"*}
		part=${part//'\h'/"$short"}
		made+=${part//'\H'/"$full"}
		[[ $rest == *"$pair"* ]] || break
		made+=$pair
		rest=${rest#*"$pair"}
	done
	if [[ -n $nocase ]]; then
		shopt -s nocasematch
	fi
	PS1=$made
	__libquilcustom_prompt_made=$made
	return 0
}

# Kept beside what PROMPT_COMMAND already holds, at an index of its own: a
# later PROMPT_COMMAND="..." or +=";..." changes element 0 only.
__libquilcustom_prompt_install() {
	local i indices=("${!PROMPT_COMMAND[@]}")
	for i in "${indices[@]}"; do
		[[ ${PROMPT_COMMAND[i]} != __libquilcustom_prompt ]] || return 0
	done
	i=1
	if ((${#indices[@]} > 0 && indices[-1] >= 1)); then
		i=$((indices[-1] + 1))
	fi
	PROMPT_COMMAND[i]=__libquilcustom_prompt
}
__libquilcustom_prompt_install
unset -f __libquilcustom_prompt_install
