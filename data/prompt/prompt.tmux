# Makes a tmux server's status line, pane borders and terminal title show the
# host name as it is at each redraw, so that they follow a failover of the
# unit. Opt in by adding to /etc/tmux.conf (or ~/.tmux.conf):
#
#     if-shell -b '[ -r /usr/share/libquilcustom/prompt.tmux ]' 'source-file /usr/share/libquilcustom/prompt.tmux'
#
# or at once in a running server: tmux source-file /usr/share/libquilcustom/prompt.tmux
#
# tmux asks gethostname for #H (#{host}) at every expansion of a format, and the
# library answers it in the server; but tmux's default status line shows the
# pane's title, which a new pane takes from the host name once, when it
# starts. Here #H stands where the defaults have the pane's title, and
# nothing else of them changes: the status line follows at its next redraw,
# at least every status-interval seconds (15 by default). A title that a
# program in the pane sets (#T) is no longer shown in these places.

set-option -g status-right '#{?window_bigger,[#{window_offset_x}#,#{window_offset_y}] ,}"#{=21:host}" %H:%M %d-%b-%y'
set-option -g set-titles-string '#S:#I:#W - "#H" #{session_alerts}'
set-option -g pane-border-format '#{?pane_active,#[reverse],}#{pane_index}#[default] "#H"'
