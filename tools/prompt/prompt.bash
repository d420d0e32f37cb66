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
# of PS1 give $2 back as it is, as bash itself quotes the name for \h:
# nothing in a name runs, expands or counts as a prompt escape.
__libquilcustom_prompt_quote() {
	local text=$2 b='\' d='$' q='`' dq='"'
	if shopt -q promptvars; then
		text=${text//"$b"/"$b$b$b$b"}
		text=${text//"$d"/"$b$b$d"}
		text=${text//"$q"/"$b$b$q"}
		text=${text//"$dq"/"$b$b$dq"}
	else
		text=${text//"$b"/"$b$b"}
	fi
	if shopt -oq posix; then
		text=${text//!/!!}
	fi
	printf -v "$1" '%s' "$text"
}

# Runs before each prompt; keeps $? for the prompt and the commands after it.
__libquilcustom_prompt() {
	local status=$? name
	# A failed query's diagnostic line before every prompt would bury the
	# session; the name is then the bare one, as the library gives it.
	name=$(command hostname 2>/dev/null) && [[ -n $name ]] || return "$status"
	HOSTNAME=$name

	# A PS1 other than the one made here was set by someone else: it is the
	# new template.
	if [[ ${PS1-} != "${__libquilcustom_prompt_made-}" ]]; then
		__libquilcustom_prompt_template=${PS1-}
	fi

	local nocase= short full rest made= pair='\\' part
	if shopt -q nocasematch; then
		nocase=1
		shopt -u nocasematch
	fi
	__libquilcustom_prompt_quote short "${name%%.*}"
	__libquilcustom_prompt_quote full "$name"
	# Split at each escaped backslash first, so that \\h stays a backslash
	# and an h.
	rest=$__libquilcustom_prompt_template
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
	return "$status"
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
