// The hooks of --watch --hooks DIR: on each change of role, a pass runs
// the executables in DIR one at a time, each in a process group of its own
// that is ended when the hook outlives its limit or exits leaving others
// behind.
#pragma once

#include "command_line.h"
#include "descriptor.h"
#include "roles.h"

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <optional>
#include <poll.h>
#include <sys/types.h>

namespace redun_role {

// What a group gets after SIGTERM before SIGKILL: shorter than the
// service's stop timeout.
inline constexpr std::int64_t kill_grace_ns = 5 * nanoseconds_per_second;

class hook_runner {
public:
	explicit hook_runner(const options &opts);
	~hook_runner();
	hook_runner(const hook_runner &) = delete;
	hook_runner &operator=(const hook_runner &) = delete;

	// Starts a pass for role when none runs and role is not the one the
	// last pass handled, or the next hook of the running pass.
	void advance(role seen, std::int64_t now);
	// Relays the hooks' output and acts on their exits and deadlines.
	void tend(std::int64_t now);
	// No further hook; every group still there gets SIGTERM, then SIGKILL
	// after the grace.
	void stop(std::int64_t now);
	bool idle() const;
	std::int64_t next_deadline() const;
	// The hooks' output pipes, at most max of them; their number.
	nfds_t fill_pollfds(pollfd *fds, nfds_t max) const;

	static constexpr nfds_t max_processes = 8;

private:
	struct process {
		pid_t pid = 0; // 0: free; the hook's process group has the same id
		descriptor out;
		std::array<char, NAME_MAX + 1> name{};
		std::array<char, 512> partial{};
		std::size_t partial_length = 0;
		bool exited = false; // exited, and held unreaped so its group id stays its own
		bool term_sent = false;
		bool kill_sent = false;
		std::int64_t timeout_at = INT64_MAX;
		std::int64_t kill_at = INT64_MAX;
	};

	void begin_pass(role r);
	void next_hook(std::int64_t now);
	void end_pass();
	void close_pass();
	bool start(const char *name, std::int64_t now);
	process *free_slot(std::int64_t now);
	static void relay(process &p);
	static void relay_line(const process &p, const char *text, std::size_t length);
	void notice_exit(process &p, std::int64_t now);
	static void signal_group(process &p, int signal_number, std::int64_t now);
	static void reap(process &p);

	const options &opts_;
	std::optional<role> handled_;   // the role the last completed pass ran for
	bool pass_refused_ = false;     // its directory could not be read or trusted
	const char *refusal_ = nullptr; // why, when it could not be trusted
	role pass_role_ = role::undetermined;
	const char *pass_previous_ = "start";
	std::array<char, NAME_MAX + 1> last_name_{};
	DIR *dir_ = nullptr;         // the running pass's directory: none when no pass runs
	process *running_ = nullptr; // the pass's hook, until it exits
	std::array<process, max_processes> processes_{};
};

} // namespace redun_role
