// watch_bench: what `redun-role --watch` costs, on a simulated unit (run it
// inside redun-unit, whose /dev/redun is redun-sim's).
//
// watch_bench delay REDUN_ROLE DIR INTERVAL FLIPS
//	The delay from a role change to the first hook's start. DIR is a
//	private directory holding "hooks/" with hook_stamp as its only hook and
//	the FIFO "stamps" that the hook writes to. The watcher runs with
//	--hooks DIR/hooks --interval INTERVAL; FLIPS times this program waits
//	part of the interval, so that the changes fall at points spread evenly
//	between two polls, notes CLOCK_MONOTONIC, writes the other role to
//	/dev/redun, and reads the hook's own start time from the FIFO. The
//	delay counts from just before the write: the role has changed by the
//	time the write returns, so this is the longer reading by the write's
//	own time, which is shown beside it.
//
// watch_bench cost REDUN_ROLE DIR SECONDS plain|hooks
//	The CPU the watcher uses at its default interval while the role stays
//	as it is: `--watch`, or `--watch --hooks DIR/hooks` (an empty
//	directory). Once the first line is out and a second has passed, the
//	watcher's CPU-time clock (clock_getcpuclockid: nanoseconds, not ticks)
//	is read, again SECONDS later, and the watcher is ended with SIGTERM;
//	its whole life's getrusage is shown beside. The polls are the
//	simulator's request count over the same window, and redun-sim's own
//	CPU (serving the requests) is reported apart, not in the watcher's
//	figure.
//
// watch_bench deadline REDUN_ROLE DIR HOOK TIMEOUT RUNS
//	How long a hook past its --hook-timeout takes to end. DIR/hooks holds
//	hook_stamp alone, as HOOK, whose name says what it does once it has
//	said when it started: flood its output or sleep. Each of RUNS runs
//	starts a watcher afresh, with --hook-timeout TIMEOUT and no kept role,
//	so that its first pass runs the hook. The deadline is the hook's own
//	start (its stamp, with its pid) plus TIMEOUT: the watcher's own comes
//	before it by the fork and exec, about a millisecond, so every figure is
//	short by that much. Two ends are timed, each when this program sees it:
//	the hook's exit, when its pidfd (pidfd_open) becomes readable, and the
//	watcher's line "HOOK: killed by signal N" reaching this program through
//	the watcher's standard error, a pipe drained throughout; the line "HOOK:
//	past its limit", written as SIGTERM goes, is shown beside them. A hook
//	not gone 10 s past its deadline is killed here and counted as not
//	ended. Then the watcher gets SIGTERM and must end with status 0.
//
// In the other modes the watcher's standard error goes to DIR/watch.log.
// Each figure is also printed as a "result ..." line for bench/run.sh's
// table.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// The watcher's goals, written here alone: bench/run.sh reads them from the
// result lines. A role change's goal is its interval and 20 ms (delay).
constexpr double share_goal_percent = 0.1; // of one core, at the default interval
constexpr double deadline_goal_ms = 250;   // from a hook's deadline to its end, median

[[noreturn]] void fail(const std::string &what)
{
	fprintf(stderr, "watch_bench: %s\n", what.c_str());
	exit(1);
}

[[noreturn]] void fail_errno(const std::string &what)
{
	fail(what + ": " + strerror(errno));
}

int64_t clock_ns(clockid_t clock)
{
	timespec t{};
	if (clock_gettime(clock, &t) != 0)
		fail_errno("clock_gettime");
	return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t now_ns()
{
	return clock_ns(CLOCK_MONOTONIC);
}

void sleep_ns(int64_t ns)
{
	timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
	while (clock_nanosleep(CLOCK_MONOTONIC, 0, &t, &t) == EINTR) {
	}
}

double parse_seconds(const char *text)
{
	char *end = nullptr;
	const double s = strtod(text, &end);
	if (end == text || *end != '\0' || !(s > 0))
		fail(std::string("not a number of seconds: ") + text);
	return s;
}

long parse_count(const char *text)
{
	long n = 0;
	const std::string_view v(text);
	const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
	if (ec != std::errc() || end != v.data() + v.size() || n < 1)
		fail(std::string("not a count: ") + text);
	return n;
}

// The watcher, started with posix_spawn; stdout_fd >= 0 becomes its
// standard output, otherwise /dev/null does; stderr_fd >= 0 its standard
// error, otherwise it appends to the file log.
struct watcher {
	pid_t pid = -1;

	watcher(const std::vector<std::string> &args, int stdout_fd, const std::string &log,
		int stderr_fd = -1)
	{
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		if (stdout_fd >= 0)
			posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
		else
			posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
		if (stderr_fd >= 0)
			posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
		else
			posix_spawn_file_actions_addopen(&actions, 2, log.c_str(),
							 O_WRONLY | O_CREAT | O_APPEND, 0644);
		std::vector<char *> argv;
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		const int e = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
		posix_spawn_file_actions_destroy(&actions);
		if (e != 0) {
			errno = e;
			fail_errno("cannot start " + args[0]);
		}
	}

	// Fails when the watcher has ended on its own.
	void check_running() const
	{
		int status = 0;
		if (waitpid(pid, &status, WNOHANG) == pid)
			fail("the watcher ended early (see its log)");
	}

	// SIGTERM, then its wait status (and rusage when asked); the watcher
	// must end with status 0.
	void stop(rusage *usage = nullptr)
	{
		ask_to_stop();
		wait_end(usage);
	}

	void ask_to_stop() const
	{
		if (kill(pid, SIGTERM) != 0)
			fail_errno("kill");
	}

	void wait_end(rusage *usage = nullptr)
	{
		rusage ignored{};
		int status = 0;
		while (wait4(pid, &status, 0, usage != nullptr ? usage : &ignored) < 0) {
			if (errno != EINTR)
				fail_errno("wait4");
		}
		pid = -1;
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
			fail("the watcher did not end with status 0 on SIGTERM (see its log)");
	}

	watcher(const watcher &) = delete;
	watcher &operator=(const watcher &) = delete;
	~watcher()
	{
		if (pid > 0)
			kill(pid, SIGKILL);
	}
};

// The lines of a descriptor (a FIFO or a pipe), each waited for at most
// limit_ns; nullopt at end of file. What has been taken is dropped a
// chunk at a time, so that a flood of short lines costs no more than its
// reading.
class line_reader {
	int fd_;
	std::string buffer_;
	size_t taken_ = 0; // what of buffer_ has been handed out

public:
	explicit line_reader(int fd) : fd_(fd) {}
	int fd() const { return fd_; }

	// The next whole line read so far.
	std::optional<std::string> take()
	{
		const size_t nl = buffer_.find('\n', taken_);
		if (nl == std::string::npos)
			return std::nullopt;
		std::string line = buffer_.substr(taken_, nl - taken_);
		taken_ = nl + 1;
		return line;
	}

	// Reads what is there, once; false at end of file.
	bool fill()
	{
		buffer_.erase(0, taken_);
		taken_ = 0;
		char chunk[65536];
		const ssize_t n = read(fd_, chunk, sizeof chunk);
		if (n < 0 && errno != EINTR && errno != EAGAIN)
			fail_errno("read");
		if (n > 0)
			buffer_.append(chunk, static_cast<size_t>(n));
		return n != 0;
	}

	std::optional<std::string> next(int64_t limit_ns, const watcher &w)
	{
		const int64_t deadline = now_ns() + limit_ns;
		for (;;) {
			if (auto line = take())
				return line;
			const int64_t left = deadline - now_ns();
			if (left <= 0)
				fail("no line in time: the watcher or its hook hangs (see its "
				     "log)");
			pollfd p{fd_, POLLIN, 0};
			const int r =
				poll(&p, 1,
				     static_cast<int>(std::min<int64_t>(left / 1000000 + 1, 1000)));
			if (r < 0 && errno != EINTR)
				fail_errno("poll");
			if (r <= 0) {
				w.check_running();
				continue;
			}
			if (!fill())
				return std::nullopt;
		}
	}
};

void write_role(const char *role)
{
	const int fd = open("/dev/redun", O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		fail_errno("/dev/redun");
	const size_t len = strlen(role);
	if (write(fd, role, len) != static_cast<ssize_t>(len))
		fail_errno("write to /dev/redun");
	close(fd);
}

// The simulator's count of REDUN_GET_STATUS requests, from its status line.
unsigned long long sim_requests()
{
	const int fd = open("/dev/redun", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		fail_errno("/dev/redun");
	char line[256];
	const ssize_t n = read(fd, line, sizeof line - 1);
	close(fd);
	if (n <= 0)
		fail("cannot read the status line of /dev/redun");
	line[n] = '\0';
	const char *at = strstr(line, "requests=");
	if (at == nullptr)
		fail("no request count in the status line of /dev/redun");
	return strtoull(at + strlen("requests="), nullptr, 10);
}

// The pid and parent of /proc/PID/stat, and its command name.
struct proc_stat {
	pid_t ppid = -1;
	std::string comm;
};

std::optional<proc_stat> read_stat(pid_t pid)
{
	const std::string path = "/proc/" + std::to_string(pid) + "/stat";
	FILE *f = fopen(path.c_str(), "re");
	if (f == nullptr)
		return std::nullopt;
	char text[1024];
	const size_t n = fread(text, 1, sizeof text - 1, f);
	fclose(f);
	text[n] = '\0';
	const std::string_view s(text, n);
	const size_t open = s.find('('), close = s.rfind(')');
	if (open == std::string_view::npos || close == std::string_view::npos || close < open)
		return std::nullopt;
	proc_stat st;
	st.comm = std::string(s.substr(open + 1, close - open - 1));
	int ppid = -1;
	if (sscanf(text + close + 1, " %*c %d", &ppid) != 1)
		return std::nullopt;
	st.ppid = ppid;
	return st;
}

// redun-unit starts redun-sim beside the command it runs: a child of one of
// this program's ancestors (on a unit, its first process, pid 1). -1 when
// there is none (not on a unit).
pid_t unit_sim_pid()
{
	std::vector<pid_t> children_of;
	for (pid_t a = getppid(); a >= 1;) {
		children_of.push_back(a);
		if (a == 1)
			break;
		const auto st = read_stat(a);
		if (!st)
			break;
		a = st->ppid;
	}
	DIR *proc = opendir("/proc");
	if (proc == nullptr)
		fail_errno("/proc");
	pid_t found = -1;
	size_t best = children_of.size();
	while (const dirent *e = readdir(proc)) {
		const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
		if (pid <= 0)
			continue;
		const auto st = read_stat(pid);
		if (!st || st->comm != "redun-sim")
			continue;
		const auto at = std::find(children_of.begin(), children_of.end(), st->ppid);
		const auto depth = static_cast<size_t>(at - children_of.begin());
		if (depth < best) {
			best = depth;
			found = pid;
		}
	}
	closedir(proc);
	return found;
}

// Another process's CPU time so far, in nanoseconds.
int64_t cpu_ns_of(pid_t pid)
{
	clockid_t clock{};
	const int e = clock_getcpuclockid(pid, &clock);
	if (e != 0) {
		errno = e;
		fail_errno("clock_getcpuclockid");
	}
	return clock_ns(clock);
}

// The value at fraction q of sorted values, by linear interpolation.
double quantile(const std::vector<double> &sorted, double q)
{
	const double at = q * static_cast<double>(sorted.size() - 1);
	const auto low = static_cast<size_t>(std::floor(at));
	const size_t high = std::min(low + 1, sorted.size() - 1);
	return sorted[low] + (sorted[high] - sorted[low]) * (at - static_cast<double>(low));
}

const char *other_role(std::string_view role)
{
	return role == "active" ? "standby" : "active";
}

int run_delay(const std::string &redun_role, const std::string &dir, const char *interval_text,
	      long flips)
{
	const double interval = parse_seconds(interval_text);
	const int fifo = open((dir + "/stamps").c_str(), O_RDWR | O_CLOEXEC);
	if (fifo < 0)
		fail_errno(dir + "/stamps");
	line_reader stamps(fifo);
	watcher w({redun_role, "--watch", "--hooks", dir + "/hooks", "--state-file",
		   dir + "/last-role", "--interval", interval_text},
		  -1, dir + "/watch.log");
	const int64_t limit = static_cast<int64_t>(interval * 1e9) * 4 + 10000000000;

	// The first pass, at start, for the role the unit started with.
	const auto first = stamps.next(limit, w);
	if (!first)
		fail("the stamps FIFO closed");
	std::string role = first->substr(0, first->find(' '));

	std::vector<double> delays_ms, writes_us;
	for (long i = 0; i < flips; i++) {
		// The pass that just ran ends with the hook's exit and the state
		// file's update; 20 ms is ample for that. The rest of the pause
		// puts the change at a point between two polls that the golden
		// ratio's multiples spread evenly over the interval: random points
		// would move the median by their own chance spread, several
		// milliseconds in 200 changes, as much as the watcher adds.
		const double golden = 0.6180339887498949;
		const double phase = std::fmod(static_cast<double>(i) * golden, 1.0);
		sleep_ns(20000000 + static_cast<int64_t>(phase * interval * 1e9));
		const char *next = other_role(role);
		const int64_t before = now_ns();
		write_role(next);
		const int64_t after = now_ns();
		const auto stamp = stamps.next(limit, w);
		if (!stamp)
			fail("the stamps FIFO closed");
		char got[32];
		long long sec = 0;
		long nsec = 0;
		if (sscanf(stamp->c_str(), "%31s %lld %ld", got, &sec, &nsec) != 3)
			fail("bad stamp: " + *stamp);
		if (std::string_view(got) != next)
			fail("the hook ran for " + std::string(got) + ", not " + next);
		const int64_t started = static_cast<int64_t>(sec) * 1000000000 + nsec;
		delays_ms.push_back(static_cast<double>(started - before) / 1e6);
		writes_us.push_back(static_cast<double>(after - before) / 1e3);
		role = next;
	}
	w.stop();
	close(fifo);

	std::sort(delays_ms.begin(), delays_ms.end());
	std::sort(writes_us.begin(), writes_us.end());
	const double median = quantile(delays_ms, 0.5), p90 = quantile(delays_ms, 0.9);
	const double max = delays_ms.back(), min = delays_ms.front();
	printf("--interval %s, %ld changes: from the write to /dev/redun to the first hook's "
	       "start\n",
	       interval_text, flips);
	printf("  median %.1f ms, p90 %.1f ms, max %.1f ms, min %.1f ms\n", median, p90, max, min);
	printf("  median less half the interval (what comes on top of waiting for the poll): "
	       "%.1f ms\n",
	       median - interval * 500);
	printf("  the write itself: median %.1f us\n", quantile(writes_us, 0.5));
	const double goal = interval * 1000 + 20;
	const auto late = std::count_if(delays_ms.begin(), delays_ms.end(),
					[goal](double d) { return d > goal; });
	printf("  longer than the interval and 20 ms: %td of %ld; the longest:", late, flips);
	for (auto d = delays_ms.rbegin(); d != delays_ms.rend() && d != delays_ms.rbegin() + 5; ++d)
		printf(" %.1f", *d);
	printf(" ms\n");
	printf("  goal: median <= %.0f ms: %s\n", goal, median <= goal ? "met" : "missed");
	for (const auto &[key, value] : {std::pair{"median_ms", median},
					 {"p90_ms", p90},
					 {"max_ms", max},
					 {"min_ms", min},
					 {"write_us", quantile(writes_us, 0.5)}})
		printf("result delay %s %s %.1f\n", interval_text, key, value);
	printf("result delay %s goal_ms %.0f\n", interval_text, goal);
	return 0;
}

int run_cost(const std::string &redun_role, const std::string &dir, const char *seconds_text,
	     std::string_view variant)
{
	const double seconds = parse_seconds(seconds_text);
	std::vector<std::string> args = {redun_role, "--watch"};
	if (variant == "hooks")
		args.insert(args.end(),
			    {"--hooks", dir + "/hooks", "--state-file", dir + "/last-role"});
	else if (variant != "plain")
		fail("cost: plain or hooks, not " + std::string(variant));
	const pid_t sim = unit_sim_pid();
	if (sim < 0)
		fail("no redun-sim beside this program: run it on a unit (redun-unit)");

	int out[2];
	if (pipe2(out, O_CLOEXEC) != 0)
		fail_errno("pipe2");
	watcher w(args, out[1], dir + "/watch.log");
	close(out[1]);
	line_reader lines(out[0]);
	if (!lines.next(10000000000, w))
		fail("the watcher printed nothing");
	sleep_ns(1000000000);

	const int64_t wall0 = now_ns(), cpu0 = cpu_ns_of(w.pid), sim0 = cpu_ns_of(sim);
	const unsigned long long requests0 = sim_requests();
	sleep_ns(static_cast<int64_t>(seconds * 1e9));
	const int64_t wall1 = now_ns(), cpu1 = cpu_ns_of(w.pid), sim1 = cpu_ns_of(sim);
	const unsigned long long requests1 = sim_requests();
	rusage usage{};
	w.stop(&usage);
	if (const auto more = lines.next(10000000000, w))
		fail("the role changed while the watcher was measured: " + *more);
	close(out[0]);

	const double wall = static_cast<double>(wall1 - wall0) / 1e9;
	const double cpu = static_cast<double>(cpu1 - cpu0) / 1e9;
	const double sim_cpu = static_cast<double>(sim1 - sim0) / 1e9;
	const auto polls = static_cast<double>(requests1 - requests0);
	const double share = cpu / wall * 100, sim_share = sim_cpu / wall * 100;
	const double life =
		static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
		static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
	printf("redun-role %s at its default interval, %.1f s with no change: %.0f polls "
	       "(%.2f a second)\n",
	       variant == "hooks" ? "--watch --hooks (an empty directory)" : "--watch", wall, polls,
	       polls / wall);
	printf("  the watcher: %.2f ms of CPU, %.4f %% of one core, %.2f s an hour, %.1f us a "
	       "poll\n",
	       cpu * 1e3, share, share * 36, cpu / polls * 1e6);
	printf("  the watcher's whole life (getrusage, start and end included): %.2f ms user, "
	       "%.2f ms system\n",
	       static_cast<double>(usage.ru_utime.tv_sec) * 1e3 +
		       static_cast<double>(usage.ru_utime.tv_usec) / 1e3,
	       static_cast<double>(usage.ru_stime.tv_sec) * 1e3 +
		       static_cast<double>(usage.ru_stime.tv_usec) / 1e3);
	printf("  redun-sim serving the requests, not in the watcher's figure: %.2f ms, %.4f %% of "
	       "one core, %.1f us a request\n",
	       sim_cpu * 1e3, sim_share, sim_cpu / polls * 1e6);
	printf("  goal: the watcher <= %.1f %% of one core: %s\n", share_goal_percent,
	       share <= share_goal_percent ? "met" : "missed");
	const std::string key = "result watch_cost " + std::string(variant) + " ";
	printf("%sshare_percent %.4f\n", key.c_str(), share);
	printf("%sgoal_percent %.1f\n", key.c_str(), share_goal_percent);
	printf("%scpu_s_per_hour %.2f\n", key.c_str(), share * 36);
	printf("%sper_poll_us %.1f\n", key.c_str(), cpu / polls * 1e6);
	printf("%spolls_per_s %.2f\n", key.c_str(), polls / wall);
	printf("%slife_ms %.2f\n", key.c_str(), life * 1e3);
	printf("%ssim_share_percent %.4f\n", key.c_str(), sim_share);
	printf("%ssim_per_request_us %.1f\n", key.c_str(), sim_cpu / polls * 1e6);
	return 0;
}

// The middle of sorted values, which may hold infinities (runs that never
// ended): then it is infinite too once they reach the middle.
double median_of(const std::vector<double> &sorted)
{
	const size_t n = sorted.size();
	return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

std::string ms_text(double ms)
{
	char text[32];
	if (std::isinf(ms))
		return "not in 10 s";
	snprintf(text, sizeof text, "%.1f ms", ms);
	return text;
}

// One hook past its limit, as this program saw it.
struct hook_end {
	double start_s = 0;   // from the watcher's start to the hook's
	double term_ms = 0;   // from the deadline to "past its limit" in the log
	double gone_ms = 0;   // to the hook's exit
	double logged_ms = 0; // to "killed by signal N" in the log
	double stop_s = 0;    // from SIGTERM to the watcher's end
	int signal_number = 0;
	bool ended = true; // not killed here
};

// Through syscall(): glibc 2.36's <sys/pidfd.h> declares pidfd_open
// without C linkage.
int pidfd_of(pid_t pid)
{
	return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

constexpr int64_t unset = std::numeric_limits<int64_t>::min();

hook_end one_deadline(const std::string &redun_role, const std::string &dir,
		      const std::string &hook, const char *timeout_text, int64_t timeout_ns,
		      line_reader &stamps)
{
	constexpr int64_t start_limit = 30000000000, cap = 10000000000;
	if (unlink((dir + "/last-role").c_str()) != 0 && errno != ENOENT)
		fail_errno(dir + "/last-role");
	int err[2];
	if (pipe2(err, O_CLOEXEC) != 0)
		fail_errno("pipe2");
	const int64_t started = now_ns();
	watcher w({redun_role, "--watch", "--hooks", dir + "/hooks", "--state-file",
		   dir + "/last-role", "--hook-timeout", timeout_text},
		  -1, {}, err[1]);
	close(err[1]);
	line_reader log(err[0]);

	// The watcher's own lines, not the hook's relayed output, which comes
	// without the program's name.
	const std::string own = "redun-role: " + hook;
	const std::string term_line = own + ": past its limit of ";
	const std::string killed_line = own + ": killed by signal ";
	const std::string exited_line = own + ": exit status ";
	int64_t deadline = unset, term_at = unset, gone_at = unset, logged_at = unset;
	int64_t hook_start = unset, limit = started + start_limit;
	pid_t hook_pid = -1;
	int pidfd = -1, signal_number = 0;
	bool killed_here = false;
	while (gone_at == unset || logged_at == unset) {
		if (now_ns() >= limit) {
			if (deadline == unset)
				fail("the hook did not start (see the watcher's log)");
			if (killed_here)
				fail("the watcher did not report the end of " + hook);
			// Its pid is still the watcher's unreaped child's.
			kill(hook_pid, SIGKILL);
			kill(-hook_pid, SIGKILL);
			killed_here = true;
			limit = now_ns() + cap;
		}
		pollfd fds[3] = {
			{stamps.fd(), POLLIN, 0}, {log.fd(), POLLIN, 0}, {pidfd, POLLIN, 0}};
		const nfds_t count = pidfd >= 0 && gone_at == unset ? 3 : 2;
		const int64_t left = limit - now_ns();
		const int r =
			poll(fds, count,
			     static_cast<int>(std::clamp<int64_t>(left / 1000000 + 1, 0, 1000)));
		const int64_t at = now_ns();
		if (r < 0 && errno != EINTR)
			fail_errno("poll");
		if (r <= 0) {
			w.check_running();
			continue;
		}
		if (count == 3 && (fds[2].revents & POLLIN) != 0)
			gone_at = at;
		if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
			if (!log.fill())
				fail("the watcher closed its standard error");
			while (const auto line = log.take()) {
				if (line->starts_with(exited_line))
					fail(hook + " ended on its own: " + *line);
				if (line->starts_with(term_line))
					term_at = at;
				if (line->starts_with(killed_line)) {
					logged_at = at;
					signal_number = atoi(line->c_str() + killed_line.size());
				}
			}
		}
		if ((fds[0].revents & POLLIN) != 0) {
			stamps.fill();
			if (const auto stamp = stamps.take()) {
				long long sec = 0;
				long nsec = 0, pid = 0;
				if (hook_start != unset ||
				    sscanf(stamp->c_str(), "%*s %lld %ld %ld", &sec, &nsec, &pid) !=
					    3)
					fail("bad stamp: " + *stamp);
				hook_start = static_cast<int64_t>(sec) * 1000000000 + nsec;
				deadline = hook_start + timeout_ns;
				limit = deadline + cap;
				hook_pid = static_cast<pid_t>(pid);
				pidfd = pidfd_of(hook_pid);
				if (pidfd < 0)
					fail_errno("pidfd_open of the hook");
			}
		}
	}
	close(pidfd);

	// What the watcher writes while it ends is drained too, so that no
	// write of its waits on this program.
	const int64_t stopped = now_ns();
	w.ask_to_stop();
	const int64_t stop_limit = stopped + start_limit;
	for (;;) {
		if (now_ns() >= stop_limit)
			fail("the watcher did not end on SIGTERM");
		pollfd p{log.fd(), POLLIN, 0};
		if (poll(&p, 1, 1000) < 0 && errno != EINTR)
			fail_errno("poll");
		if (p.revents != 0 && !log.fill())
			break;
	}
	w.wait_end();
	const int64_t ended = now_ns();
	close(err[0]);

	hook_end e;
	const auto ms_after = [deadline](int64_t t) {
		return static_cast<double>(t - deadline) / 1e6;
	};
	e.start_s = static_cast<double>(hook_start - started) / 1e9;
	e.stop_s = static_cast<double>(ended - stopped) / 1e9;
	e.term_ms = term_at == unset ? std::numeric_limits<double>::infinity() : ms_after(term_at);
	e.ended = !killed_here;
	e.gone_ms = killed_here ? std::numeric_limits<double>::infinity() : ms_after(gone_at);
	e.logged_ms = killed_here ? std::numeric_limits<double>::infinity() : ms_after(logged_at);
	e.signal_number = signal_number;
	return e;
}

int run_deadline(const std::string &redun_role, const std::string &dir, const std::string &hook,
		 const char *timeout_text, long runs)
{
	const size_t dash = hook.rfind('-');
	const std::string kind = dash == std::string::npos ? hook : hook.substr(dash + 1);
	const auto timeout_ns = static_cast<int64_t>(parse_seconds(timeout_text) * 1e9);
	const int fifo = open((dir + "/stamps").c_str(), O_RDWR | O_CLOEXEC);
	if (fifo < 0)
		fail_errno(dir + "/stamps");
	line_reader stamps(fifo);
	std::vector<hook_end> ends;
	for (long i = 0; i < runs; i++)
		ends.push_back(
			one_deadline(redun_role, dir, hook, timeout_text, timeout_ns, stamps));
	close(fifo);

	const auto sorted = [&ends](double hook_end::*field) {
		std::vector<double> v;
		for (const hook_end &e : ends)
			v.push_back(e.*field);
		std::sort(v.begin(), v.end());
		return v;
	};
	const auto gone = sorted(&hook_end::gone_ms), logged = sorted(&hook_end::logged_ms);
	const auto term = sorted(&hook_end::term_ms), start = sorted(&hook_end::start_s);
	const auto stop = sorted(&hook_end::stop_s);
	const auto not_ended =
		std::count_if(ends.begin(), ends.end(), [](const hook_end &e) { return !e.ended; });
	printf("%s past --hook-timeout %s, %ld runs, a watcher each: from its deadline to its "
	       "end\n",
	       hook.c_str(), timeout_text, runs);
	const auto show = [](const char *what, const std::vector<double> &v) {
		printf("  %s: median %s, min %s, max %s\n", what, ms_text(median_of(v)).c_str(),
		       ms_text(v.front()).c_str(), ms_text(v.back()).c_str());
	};
	show("the hook gone (its pidfd readable)", gone);
	show("\"killed by signal\" read from the watcher's log", logged);
	show("\"past its limit\" (SIGTERM sent) read from the log", term);
	printf("  signals that ended it:");
	for (const hook_end &e : ends)
		printf(" %d", e.signal_number);
	printf("\n  the hook started after the watcher (its first reading and pass): median "
	       "%.3f s\n",
	       median_of(start));
	printf("  from SIGTERM to the watcher's end, once the hook was gone: median %.3f s, max "
	       "%.3f s\n",
	       median_of(stop), stop.back());
	printf("  not gone 10 s past its deadline (killed here): %td of %ld\n", not_ended, runs);
	const double median = median_of(gone);
	const bool met = median <= deadline_goal_ms && not_ended == 0;
	printf("  goal: median <= %.0f ms, every run ended: %s\n", deadline_goal_ms,
	       met ? "met" : "missed");
	const std::string key = "result deadline " + kind + " ";
	printf("%sgoal_ms %.0f\n", key.c_str(), deadline_goal_ms);
	printf("%stimeout_s %s\n", key.c_str(), timeout_text);
	printf("%sruns %ld\n", key.c_str(), runs);
	printf("%snot_ended %td\n", key.c_str(), not_ended);
	for (const auto &[name, v] : {std::pair{"gone", &gone}, {"logged", &logged}}) {
		printf("%s%s_median_ms %.1f\n", key.c_str(), name, median_of(*v));
		printf("%s%s_min_ms %.1f\n", key.c_str(), name, v->front());
		printf("%s%s_max_ms %.1f\n", key.c_str(), name, v->back());
	}
	printf("%sgoal %s\n", key.c_str(), met ? "met" : "missed");
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 6 && strcmp(argv[1], "delay") == 0)
		return run_delay(argv[2], argv[3], argv[4], parse_count(argv[5]));
	if (argc == 6 && strcmp(argv[1], "cost") == 0)
		return run_cost(argv[2], argv[3], argv[4], argv[5]);
	if (argc == 7 && strcmp(argv[1], "deadline") == 0)
		return run_deadline(argv[2], argv[3], argv[4], argv[5], parse_count(argv[6]));
	fputs("usage: watch_bench delay REDUN_ROLE DIR INTERVAL FLIPS\n"
	      "       watch_bench cost REDUN_ROLE DIR SECONDS plain|hooks\n"
	      "       watch_bench deadline REDUN_ROLE DIR HOOK TIMEOUT RUNS\n",
	      stderr);
	return 64;
}
