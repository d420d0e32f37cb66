// One hook's process, from its start to its reaping: a process group of
// its own, descriptors 0 to 2 only, its output relayed to the log as text
// in bounded slices, and its end through its own process id as well as its
// group, so that a hook that leaves its group is still ended.
#pragma once

#include "clock.h"
#include "descriptor.h"

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace redun_role {

// What a group gets after SIGTERM before SIGKILL: shorter than the
// service's stop timeout.
inline constexpr std::int64_t kill_grace_ns = 5 * nanoseconds_per_second;

// What one run of a hook may put in the log, its name and escapes
// included; the rest of its output is read and dropped, and counted.
inline constexpr std::size_t log_limit = std::size_t{64} * 1024;

// A hook's output is cut into lines of at most this many of its bytes.
inline constexpr std::size_t line_limit = 512;

// What the child is given, all made before the fork: between fork and exec
// it calls only async-signal-safe functions.
struct hook_exec {
	const char *path;
	char *const *argv;
	char *const *envp;
	int null_fd; // its standard input
};

class hook_process {
public:
	hook_process() = default;
	~hook_process() = default;
	hook_process(const hook_process &) = delete;
	hook_process &operator=(const hook_process &) = delete;
	hook_process(hook_process &&) = delete;
	hook_process &operator=(hook_process &&) = delete;

	// Holds a process: the hook, or what it left in its group.
	bool busy() const { return pid_ != 0; }
	// The hook itself has exited.
	bool exited() const { return exited_; }
	const char *name() const { return name_.data(); }

	// false with errno when the process cannot be made.
	bool start(const char *name, const hook_exec &exec, std::int64_t now,
		   std::int64_t limit_ns);
	// Relays a slice of output, acts on the exit and the deadlines, and
	// reaps the hook once its group is gone or has had SIGKILL.
	void tend(std::int64_t now);
	// SIGTERM now, SIGKILL after the grace.
	void stop(std::int64_t now);
	// SIGKILL and reaped, for a slot that is needed again.
	void force_end(std::int64_t now);
	std::int64_t next_deadline() const;
	// The output pipe, while it is open; -1 otherwise.
	int output_fd() const { return out_.get(); }
	std::int64_t kill_at() const { return kill_at_; }

private:
	// Reads once; false when nothing more was there for now.
	bool relay_slice();
	void relay_piece(const unsigned char *text, std::size_t length);
	void close_output();
	void notice_exit(std::int64_t now);
	void signal(int signal_number, std::int64_t now);
	void reap();

	pid_t pid_ = 0; // 0: free; the hook's process group has the same id
	descriptor out_;
	std::array<char, NAME_MAX + 1> name_{};
	std::array<unsigned char, line_limit> partial_{};
	std::size_t partial_length_ = 0;
	std::size_t logged_ = 0;         // bytes this run put in the log
	unsigned long long dropped_ = 0; // bytes of output past log_limit
	bool exited_ = false; // exited, and held unreaped so its pid and group stay its own
	bool term_sent_ = false;
	bool kill_sent_ = false;
	std::int64_t limit_ns_ = 0;
	std::int64_t timeout_at_ = INT64_MAX;
	std::int64_t kill_at_ = INT64_MAX;
};

} // namespace redun_role
