# Makes every interactive zsh prompt show the host name as it is at that
# prompt, so that a prompt follows a failover of the unit. Opt in by adding
# to /etc/zsh/zshrc:
#
#     [[ -r /usr/share/libquilcustom/prompt.zsh ]] && . /usr/share/libquilcustom/prompt.zsh
#
# zsh reads the name once, at start, into $HOST, which %m and %M show.
# Before each prompt, this asks `hostname` (which the library answers) and
# sets $HOST to it, so that every prompt and title made of %m, %M or $HOST,
# whoever set it and whenever, shows the name as it is then.
#
# In a non-interactive shell it does nothing; sourced again, it adds nothing.

[[ -n ${ZSH_VERSION-} && -o interactive ]] || return 0

# Runs before each prompt. zsh keeps $? for the prompt and the command after
# it whatever a precmd hook returns; returning 0 keeps an ERR_EXIT shell
# going and the options of the user's own out of the way.
__libquilcustom_prompt() {
	emulate -L zsh
	local name
	# A failed query's diagnostic line before every prompt would bury the
	# session; the name is then the bare one, as the library gives it.
	name=$(command hostname 2>/dev/null) && [[ -n $name ]] || return 0
	HOST=$name
	return 0
}

autoload -Uz add-zsh-hook
# add-zsh-hook adds a function to the hook once, however often it is asked.
add-zsh-hook precmd __libquilcustom_prompt
