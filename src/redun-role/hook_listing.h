// What a hook directory holds, as the watcher judges it: for --test, and
// for the watcher's word at start on what it will never run.
#pragma once

#include "command_line.h"

namespace redun_role {

// --hooks DIR --test: the hooks that would run, one path a line on
// standard output; what is skipped or refused, with why, on standard
// error. 0, or 64 when the directory itself is refused.
int run_test_hooks(const options &opts);

// Each entry of dir that is no hook (a name run-parts' rule leaves out, a
// file that is not executable, ...), with why, once: passes skip them
// without a word.
void log_skipped(const char *dir);

} // namespace redun_role
