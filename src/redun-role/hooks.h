// The hooks of --watch --hooks DIR: on each change of role, a pass runs
// the executables in DIR one at a time, each in a process group of its own
// that is ended when the hook outlives its limit or exits leaving others
// behind. SIGHUP repeats the last pass.
#pragma once

#include "command_line.h"
#include "event.h"
#include "hook_process.h"
#include "roles.h"

#include <array>
#include <climits>
#include <cstdint>
#include <dirent.h>
#include <optional>
#include <poll.h>

namespace redun_role {

class hook_runner {
public:
	explicit hook_runner(const options &opts);
	~hook_runner();
	hook_runner(const hook_runner &) = delete;
	hook_runner &operator=(const hook_runner &) = delete;

	// Starts a pass when none runs: for seen when it is not the role the
	// last pass handled, else the last pass again when a reload is asked;
	// or the next hook of the running pass.
	// A change into undetermined waits until it has lasted --settle: since
	// is when the role seen was first seen. The first pass waits up to
	// --start-grace while the device is missing (error: the last query's).
	void advance(const sighting &sighted, int error, std::int64_t now);
	// Relays the hooks' output and acts on their exits and deadlines.
	void tend(std::int64_t now);
	// Once the running pass is over (at once, when none runs), the last
	// pass runs again.
	void reload();
	// No further hook; every group still there gets SIGTERM, then SIGKILL
	// after the grace.
	void stop(std::int64_t now);
	bool idle() const;
	std::int64_t next_deadline() const;
	// The hooks' output pipes, at most max of them; their number.
	nfds_t fill_pollfds(pollfd *fds, nfds_t max) const;

	static constexpr nfds_t max_processes = 8;

private:
	// What a pass tells its hooks: $1, $2 and REDUN_REASON.
	struct pass {
		role r = role::undetermined;
		const char *previous = "start"; // a role's name or "start"
		const char *reason = "start";   // start, change or reload
	};

	void begin_pass(const pass &p);
	void next_hook(std::int64_t now);
	void end_pass();
	void close_pass();
	bool start(const char *name, std::int64_t now);
	hook_process *free_slot(std::int64_t now);
	void make_environment();

	const options &opts_;
	int null_fd_ = -1;            // the hooks' standard input
	std::optional<role> handled_; // the role the last completed pass ran for
	std::optional<pass> last_;    // what a reload repeats
	bool reload_pending_ = false;
	std::int64_t settled_at_ = INT64_MAX; // when the undetermined role seen may run its pass
	std::int64_t grace_ends_;             // when the first pass waits no longer for the device
	bool passed_ = false;                 // a pass has begun
	bool grace_told_ = false;
	pass pass_;
	bool pass_refused_ = false;     // its directory could not be read or trusted
	const char *refusal_ = nullptr; // why, when it could not be trusted
	std::array<char, NAME_MAX + 1> last_name_{};
	DIR *dir_ = nullptr;              // the running pass's directory: none when no pass runs
	hook_process *running_ = nullptr; // the pass's hook, until it exits
	std::array<hook_process, max_processes> processes_{};
	// The hooks' environment, made for each pass before any fork: the
	// watcher's own, with the pass's variables in place of any there. A
	// fixed size, as the program has no allocator of C++'s: far more than
	// a service's environment holds.
	std::array<char *, 1024> environment_{};
	sighting sighting_; // the role the pass runs for, as it was seen
	std::array<char, 64> role_var_{}, previous_var_{}, changed_var_{}, reason_var_{},
		state_var_{}, sequence_var_{}, time_var_{};
};

} // namespace redun_role
