// The exit statuses beyond the three that carry a role (0 active,
// 1 standby, 2 undetermined). --help and redun-role(1) list them all.
#pragma once

#include <sysexits.h>

namespace redun_role {

inline constexpr int exit_timed_out = 3;          // --wait: no change within --timeout
inline constexpr int exit_reader_gone = 4;        // --watch: its reader went away
inline constexpr int exit_usage = EX_USAGE;       // 64
inline constexpr int exit_system = EX_OSERR;      // 71: a call that waiting or hooks need failed
inline constexpr int exit_write_error = EX_IOERR; // 74: standard output could not be written
inline constexpr int exit_locked = EX_TEMPFAIL;   // 75: another watcher holds the state file

} // namespace redun_role
