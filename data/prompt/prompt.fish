# Makes every interactive fish prompt show the host name as it is at that
# prompt, so that a prompt follows a failover of the unit. Opt in by adding
# to /etc/fish/config.fish:
#
#     test -r /usr/share/libquilcustom/prompt.fish; and source /usr/share/libquilcustom/prompt.fish
#
# fish reads the name once, at start, into $hostname, which is read-only.
# Its default prompt (through prompt_login) and its default title take the
# name from the function prompt_hostname, which shows $hostname; this
# prompt_hostname asks `hostname` (which the library answers) each time
# instead. A prompt of the user's own follows too where it calls
# prompt_hostname or prompt_login; one that shows $hostname keeps the name
# fish started with.
#
# In a non-interactive shell it does nothing; sourced again, it defines the
# same function again.

status is-interactive; or return 0

# Defined here, it is found before fish's own in its function path, which
# fish loads only when no function of that name exists.
function prompt_hostname --description 'short host name for the prompt, as it is at this prompt'
    # A failed query's diagnostic line at every prompt would bury the
    # session; the name is then the bare one, as the library gives it. Where
    # hostname cannot be run at all, the name fish started with.
    set -l name (command hostname 2>/dev/null | string collect)
    test -n "$name"; or set name $hostname
    string replace -r -- '\..*' '' $name
    # The prompt is built whatever this returns; 0 says nothing went wrong.
    return 0
end
