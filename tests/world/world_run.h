// Running programs for the real-kernel tests: a program with its output
// captured, a command on a simulated unit (redun-unit), and the rule for a
// machine that cannot make one.
#pragma once

#include "text_file.h"

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace qc_world {

struct program_run {
	int status = -1; // the exit status, or 128 + the signal that ended it
	std::string out, err;
};

program_run run_program(const std::vector<std::string> &argv);

// As run_program, in a session of its own whose controlling terminal is the
// one at the path terminal, which is also its standard input.
program_run run_program_on_terminal(const std::vector<std::string> &argv,
				    const std::string &terminal);

using qc_test::copy_text;
using qc_test::file_text;

// Whether the two paths name the same file (the same namespace, for the
// files of /proc/PID/ns).
bool same_file(const std::string &a, const std::string &b);

// redun-unit unit_args -- command...
program_run run_in_unit(const std::vector<std::string> &unit_args,
			const std::vector<std::string> &command);

// The process that has pid inner on the unit that the redun-unit process
// runner made, by its pid here; -1 when there is none. A unit has a PID
// namespace of its own: the pids its processes tell are the unit's.
pid_t unit_process(pid_t runner, pid_t inner);

// redun-unit's answer when this machine cannot make a unit; err says why.
bool unit_unavailable(const program_run &run);

// CI=true: the real-kernel world must run there, so nothing is skipped.
bool in_ci();

// An empty directory of this test process's own under $TMPDIR (or /tmp),
// removed again, with everything made in it, when it goes.
class scratch_directory {
public:
	scratch_directory();
	~scratch_directory();
	scratch_directory(const scratch_directory &) = delete;
	scratch_directory &operator=(const scratch_directory &) = delete;
	const std::string &path() const { return path_; }
	// Writes text to the file name in it, with exactly mode; its path.
	std::string add_file(const std::string &name, std::string_view text,
			     mode_t mode = 0644) const;
	// Makes the directory name in it, with exactly mode; its path.
	std::string add_directory(const std::string &name, mode_t mode = 0755) const;

private:
	std::string path_;
};

} // namespace qc_world

// A world this machine cannot make skips the test, with the reason, except
// in CI, where it fails.
#define QC_SKIP_UNLESS_CI(cannot, why)                                                             \
	do {                                                                                       \
		if (cannot) {                                                                      \
			if (qc_world::in_ci())                                                     \
				FAIL() << "CI must run the real-kernel world, but: " << (why);     \
			GTEST_SKIP() << (why);                                                     \
		}                                                                                  \
	} while (0)
