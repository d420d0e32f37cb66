// The redun driver on the project's PowerPC kernel, as the library and the
// unit's programs meet it: the request code and record bytes that cross the
// kernel, the requests it refuses, its role and faults, many threads at
// once, the self-test and redun-role on active, standby and undetermined
// units, and redun-role --watch while roles are written to the driver. Runs
// on the ppc unit only (preset ppc-vm).
#include "device_settings.h"
#include "device_words.h"
#include "ppc_unit_device.h"
#include "quilcustom.h"
#include "unit_fixture.h"
#include "world_run.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class on_driver : public qc_vm::unit_test {
protected:
	static std::string status_line()
	{
		const int fd = open("/dev/redun", O_RDONLY | O_CLOEXEC);
		char line[256] = {};
		const ssize_t n = fd < 0 ? -1 : read(fd, line, sizeof line - 1);
		if (fd >= 0)
			close(fd);
		return n < 0 ? std::string("unreadable: ") + strerror(errno) : std::string(line);
	}
};

TEST_F(on_driver, request_arrives_as_0x40087203_and_record_leaves_big_endian)
{
	set("role", "standby");
	set("second_word", std::to_string(0x0a0b0c0d));
	const int fd = open("/dev/redun", O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0) << strerror(errno);
	std::array<unsigned char, 8> record;
	record.fill(0xee);
	ASSERT_EQ(ioctl(fd, 0x40087203, record.data()), 0) << strerror(errno);
	close(fd);
	EXPECT_EQ(record, (std::array<unsigned char, 8>{0, 0, 0, 3, 0x0a, 0x0b, 0x0c, 0x0d}));

	redun_status status{};
	ASSERT_EQ(redun_get_status(&status), 0) << strerror(errno);
	EXPECT_EQ(status.state, REDUN_STATE_STANDBY);
	EXPECT_EQ(status.reserved, 0x0a0b0c0du);
	const std::string line = status_line();
	EXPECT_NE(line.find("requests=2 last-request=0x40087203 last-record=000000030a0b0c0d"),
		  std::string::npos)
		<< line;
}

TEST_F(on_driver, other_requests_are_refused_and_not_answered)
{
	const unsigned long others[] = {
		_IOR('r', 4, redun_status), // another number
		_IOW('r', 3, redun_status), // the other direction
		_IOR('r', 3, uint32_t),     // another size
		_IOR('s', 3, redun_status), // another type
		_IO('r', 3),                // no record at all
	};
	const int fd = open("/dev/redun", O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0) << strerror(errno);
	for (const unsigned long request : others) {
		std::array<unsigned char, 64> buf{};
		errno = 0;
		EXPECT_EQ(ioctl(fd, request, buf.data()), -1) << std::hex << request;
		EXPECT_EQ(errno, ENOTTY) << std::hex << request;
	}
	close(fd);
	EXPECT_EQ(qc_vm::get_param("requests"), "0");
}

TEST_F(on_driver, writes_set_the_role_or_role_and_second_word_and_others_are_refused)
{
	set("second_word", "9");
	for (const auto &w : qc_test::device_words) {
		const int fd = open("/dev/redun", O_WRONLY | O_CLOEXEC);
		ASSERT_GE(fd, 0) << strerror(errno);
		errno = 0;
		const ssize_t n = write(fd, w.word, strlen(w.word));
		close(fd);
		if (w.accepted)
			EXPECT_EQ(n, static_cast<ssize_t>(strlen(w.word))) << w.word;
		else
			EXPECT_TRUE(n == -1 && errno == EINVAL) << w.word;
		EXPECT_EQ(qc_vm::get_param("role"), w.state_after) << w.word;
		EXPECT_EQ(qc_vm::get_param("second_word"), w.second_after) << w.word;
	}
	const int fd = open("/dev/redun", O_WRONLY | O_CLOEXEC);
	errno = 0;
	EXPECT_EQ(write(fd, "", 0), -1);
	EXPECT_EQ(errno, EINVAL) << "an empty write";
	close(fd);
}

// The driver's parameters take what dev/units/device-settings.txt says
// each setting takes, as redun-sim and ppc-unit do: each end of the range,
// and nothing past it (below an errno's range lies 0, the driver's "none").
TEST_F(on_driver, takes_each_setting_within_the_table_s_range)
{
	for (const auto &row : redun_device::settings) {
		const bool none_below = row.kind == redun_device::setting_kind::error;
		const struct {
			long long value;
			bool taken;
		} tries[] = {{row.low, true},
			     {row.high, true},
			     {row.high + 1, false},
			     {row.low - 1, none_below}};
		for (const auto &t : tries) {
			const std::string value = std::to_string(t.value);
			errno = 0;
			const bool taken = qc_vm::set_param(row.parameter, value);
			EXPECT_EQ(taken, t.taken)
				<< row.parameter << "=" << value << ": " << strerror(errno);
			if (!taken)
				EXPECT_EQ(errno, EINVAL) << row.parameter << "=" << value;
		}
	}
}

TEST_F(on_driver, request_faults_reach_the_caller)
{
	const int fd = open("/dev/redun", O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0) << strerror(errno);
	redun_status status{};
	set("request_errno", std::to_string(EBUSY));
	errno = 0;
	EXPECT_EQ(ioctl(fd, REDUN_GET_STATUS, &status), -1);
	EXPECT_EQ(errno, EBUSY);
	set("request_errno", "0");
	set("result", "5");
	EXPECT_EQ(ioctl(fd, REDUN_GET_STATUS, &status), 5);
	close(fd);
	EXPECT_EQ(qc_vm::get_param("requests"), "2");
}

TEST_F(on_driver, node_is_open_to_everyone_and_loading_kept_the_kernel_free)
{
	struct stat st {};
	ASSERT_EQ(stat("/dev/redun", &st), 0) << strerror(errno);
	EXPECT_TRUE(S_ISCHR(st.st_mode));
	EXPECT_EQ(st.st_mode & 07777, 0666u);
	// Bit 0 of the taint mask: a module of a licence other than the GPL's.
	FILE *f = fopen("/proc/sys/kernel/tainted", "re");
	ASSERT_NE(f, nullptr);
	unsigned long tainted = ~0ul;
	EXPECT_EQ(fscanf(f, "%lu", &tainted), 1);
	fclose(f);
	EXPECT_EQ(tainted & 1ul, 0ul) << "tainted " << tainted;
}

TEST_F(on_driver, threads_at_once_each_get_the_marked_name)
{
	ASSERT_TRUE(qc_vm::set_hostname(qc_vm::hostname_kind::content, "unit-t\n"));
	set("role", "standby");
	constexpr int threads = 8, calls = 200;
	std::vector<int> wrong(threads, 0);
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; t++)
		pool.emplace_back([&wrong, t] {
			for (int i = 0; i < calls; i++) {
				char name[100];
				if (gethostname(name, sizeof name) != 0 ||
				    strcmp(name, "unit-t(standby)") != 0)
					wrong[t]++;
			}
		});
	for (std::thread &t : pool)
		t.join();
	EXPECT_EQ(wrong, std::vector<int>(threads, 0));
	EXPECT_EQ(qc_vm::get_param("requests"), std::to_string(threads * calls));
}

// Each fault setting with its ceiling and values beyond it: the ceilings
// themselves are accepted, and everything past them refused.
const struct bounded_setting {
	const char *name;
	const char *ceiling;
	std::vector<const char *> out_of_range;
} bounded_settings[] = {
	{"open_errno", "511", {"512", "5000", "2147483647", "4294967296", "-1", "-5000", "x"}},
	{"request_errno", "511", {"512", "5000", "2147483647", "-1"}},
	{"result", "2147483647", {"2147483648", "4294967295", "-1"}},
	{"delay_us", "600000000", {"600000001", "4294967290", "-1"}},
};

TEST_F(on_driver, settings_out_of_range_are_refused_through_sysfs_and_change_nothing)
{
	for (const bounded_setting &s : bounded_settings) {
		set(s.name, s.ceiling);
		for (const char *value : s.out_of_range) {
			errno = 0;
			EXPECT_FALSE(qc_vm::set_param(s.name, value)) << s.name << "=" << value;
			EXPECT_EQ(errno, EINVAL) << s.name << "=" << value;
			EXPECT_EQ(qc_vm::get_param(s.name), s.ceiling) << s.name << "=" << value;
		}
		set(s.name, "0");
	}

	// The ceilings reach the caller as they are, and the kernel still
	// answers afterwards.
	set("open_errno", "511");
	errno = 0;
	EXPECT_EQ(open("/dev/redun", O_RDWR | O_CLOEXEC), -1);
	EXPECT_EQ(errno, 511);
	set("open_errno", "0");
	const int fd = open("/dev/redun", O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0) << strerror(errno);
	redun_status status{};
	set("request_errno", "511");
	errno = 0;
	EXPECT_EQ(ioctl(fd, REDUN_GET_STATUS, &status), -1);
	EXPECT_EQ(errno, 511);
	set("request_errno", "0");
	set("result", "2147483647");
	EXPECT_EQ(ioctl(fd, REDUN_GET_STATUS, &status), 2147483647);
	set("result", "0");
	EXPECT_EQ(ioctl(fd, REDUN_GET_STATUS, &status), 0) << strerror(errno);
	close(fd);
}

// A child making one status request; the parent learns that it is inside
// the request from the driver's count of requests.
class delayed_request : public on_driver {
protected:
	// No later request may wait for minutes.
	void TearDown() override { set("delay_us", "0"); }

	static volatile sig_atomic_t caught;
	static void on_signal(int) { caught = caught + 1; }

	// Exit status 0: the request succeeded and a signal came during it;
	// 1: the request failed; 2: no signal came.
	static pid_t start_request()
	{
		const pid_t child = fork();
		if (child != 0)
			return child;
		// A child stuck in the kernel must not hold the unit's relay of
		// this program's output open.
		const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
		dup2(null, STDOUT_FILENO);
		dup2(null, STDERR_FILENO);
		struct sigaction sa {};
		sa.sa_handler = on_signal; // no SA_RESTART: a restart would show
		sigaction(SIGUSR1, &sa, nullptr);
		const int fd = open("/dev/redun", O_RDWR | O_CLOEXEC);
		redun_status status{};
		if (fd < 0 || ioctl(fd, REDUN_GET_STATUS, &status) != 0)
			_exit(1);
		_exit(caught > 0 ? 0 : 2);
	}

	// Waits (a hang guard of a minute: the unit is emulated) until the
	// child is in its request.
	static bool in_request()
	{
		for (int i = 0; i < 6000; i++) {
			if (qc_vm::get_param("requests") == "1")
				return true;
			usleep(10000);
		}
		return false;
	}

	// The child's wait status, or nothing when it has not ended within
	// a minute (a hang guard).
	static std::optional<int> wait_for(pid_t child)
	{
		for (int i = 0; i < 6000; i++) {
			int status = 0;
			if (waitpid(child, &status, WNOHANG) == child)
				return status;
			usleep(10000);
		}
		return std::nullopt;
	}
};
volatile sig_atomic_t delayed_request::caught = 0;

TEST_F(delayed_request, other_signals_neither_end_nor_restart_a_delayed_request)
{
	set("delay_us", "3000000");
	const pid_t child = start_request();
	ASSERT_GE(child, 0) << strerror(errno);
	ASSERT_TRUE(in_request());
	for (int i = 0; i < 20; i++) {
		kill(child, SIGUSR1);
		usleep(1000);
	}
	const std::optional<int> status = wait_for(child);
	if (!status)
		kill(child, SIGKILL);
	ASSERT_TRUE(status.has_value()) << "the request did not end";
	EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
	EXPECT_EQ(qc_vm::get_param("requests"), "1") << "the request was restarted";
}

TEST_F(delayed_request, sigkill_ends_a_request_at_the_ceiling_of_delay)
{
	set("delay_us", "600000000");
	const pid_t child = start_request();
	ASSERT_GE(child, 0) << strerror(errno);
	ASSERT_TRUE(in_request());
	ASSERT_EQ(kill(child, SIGKILL), 0);
	const std::optional<int> status = wait_for(child);
	ASSERT_TRUE(status.has_value()) << "SIGKILL did not end the request";
	EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL)
		<< "wait status " << *status;
}

// The driver unloaded and loaded again from the file the unit's init
// loaded it from, as insmod would with these parameters.
class driver_reload : public on_driver {
protected:
	static constexpr const char *module_file = "/unit/redun.ko";

	void TearDown() override
	{
		// Whatever the test left, the tests after it need the driver.
		if (access("/sys/module/redun", F_OK) != 0)
			EXPECT_EQ(load(""), 0) << strerror(errno);
	}

	static int unload()
	{
		return static_cast<int>(syscall(SYS_delete_module, "redun", O_NONBLOCK));
	}

	// 0 once the driver is loaded with its node in /dev; -1 with errno.
	static int load(const char *params)
	{
		const int fd = open(module_file, O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return -1;
		const long loaded = syscall(SYS_finit_module, fd, params, 0);
		const int saved = errno;
		close(fd);
		errno = saved;
		if (loaded != 0)
			return -1;
		// devtmpfs makes the node as the device registers; a hang guard.
		for (int i = 0; i < 500 && access("/dev/redun", F_OK) != 0; i++)
			usleep(10000);
		return access("/dev/redun", F_OK);
	}
};

TEST_F(driver_reload, settings_out_of_range_are_refused_at_load)
{
	ASSERT_EQ(unload(), 0) << strerror(errno);
	for (const bounded_setting &s : bounded_settings)
		for (const char *value : s.out_of_range) {
			const std::string params = std::string(s.name) + "=" + value;
			errno = 0;
			EXPECT_EQ(load(params.c_str()), -1) << params;
			EXPECT_EQ(errno, EINVAL) << params;
			EXPECT_NE(access("/sys/module/redun", F_OK), 0) << params << " loaded";
			if (access("/sys/module/redun", F_OK) == 0)
				ASSERT_EQ(unload(), 0) << strerror(errno);
		}

	// Values at the ceilings load, and the driver answers with them.
	ASSERT_EQ(load("open_errno=0 request_errno=511 result=2147483647 delay_us=600000000"), 0)
		<< strerror(errno);
	EXPECT_EQ(qc_vm::get_param("request_errno"), "511");
	EXPECT_EQ(qc_vm::get_param("result"), "2147483647");
	EXPECT_EQ(qc_vm::get_param("delay_us"), "600000000");
	set("delay_us", "0");
	const int fd = open("/dev/redun", O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0) << strerror(errno);
	redun_status status{};
	errno = 0;
	EXPECT_EQ(ioctl(fd, REDUN_GET_STATUS, &status), -1);
	EXPECT_EQ(errno, 511);
	set("request_errno", "0");
	EXPECT_EQ(ioctl(fd, REDUN_GET_STATUS, &status), 2147483647);
	close(fd);
}

// As an operator fails the pair over: roles written to /dev/redun while
// redun-role watches, every query through the driver.
TEST_F(on_driver, role_watch_prints_a_line_for_each_role_written)
{
	set("role", "standby");
	qc_vm::role_watch watch(REDUN_ROLE, "0.05");
	ASSERT_TRUE(watch.running()) << strerror(errno);
	EXPECT_EQ(watch.next(), "standby start 3");
	for (const char *role : {"active", "standby"}) {
		const int fd = open("/dev/redun", O_WRONLY | O_CLOEXEC);
		ASSERT_GE(fd, 0) << strerror(errno);
		EXPECT_EQ(write(fd, role, strlen(role)), static_cast<ssize_t>(strlen(role)));
		close(fd);
		EXPECT_EQ(watch.next(),
			  std::string(role) + (*role == 'a' ? " standby 2" : " active 3"));
	}
	const int status = watch.stop();
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
	EXPECT_EQ(watch.next(), std::nullopt) << "nothing more after the end";
	EXPECT_EQ(watch.errors(), "");
}

struct program_case {
	const char *name;
	std::vector<std::string> unit;
	const char *program;
	std::vector<std::string> args;
	int status;
	const char *out, *err;
};

// gtest names a case by its name rather than dumping its bytes.
void PrintTo(const program_case &c, std::ostream *os)
{
	*os << c.name;
}

const char no_device[] = "redun_get_status returned No such file or directory\n";

const program_case program_cases[] = {
	{"selftest_on_standby",
	 {"--hostname", "unit-a", "--role", "standby"},
	 QUILCUSTOM_SELFTEST,
	 {},
	 1,
	 "unit-a(standby)\n",
	 ""},
	{"selftest_on_active",
	 {"--hostname", "unit-a", "--role", "active"},
	 QUILCUSTOM_SELFTEST,
	 {},
	 1,
	 "unit-a\n",
	 ""},
	{"selftest_on_undetermined",
	 {"--hostname", "unit-a", "--role", "4"},
	 QUILCUSTOM_SELFTEST,
	 {},
	 1,
	 "unit-a\n",
	 ""},
	{"selftest_without_device",
	 {"--hostname", "unit-a", "--no-device"},
	 QUILCUSTOM_SELFTEST,
	 {},
	 1,
	 "unit-a\n",
	 no_device},
	{"role_on_standby", {"--role", "standby"}, REDUN_ROLE, {}, 1, "standby\n", ""},
	{"role_on_active", {"--role", "active"}, REDUN_ROLE, {}, 0, "active\n", ""},
	{"role_on_undetermined", {"--role", "0"}, REDUN_ROLE, {}, 2, "undetermined\n", ""},
	{"role_state_on_undetermined", {"--role", "-3"}, REDUN_ROLE, {"--state"}, 2, "-3\n", ""},
	{"role_without_device", {"--no-device"}, REDUN_ROLE, {}, 2, "undetermined\n", no_device},
	{"role_is_standby_on_active",
	 {"--role", "active"},
	 REDUN_ROLE,
	 {"--is", "standby"},
	 1,
	 "",
	 ""},
	// A SIGALRM handler asking for the name while the program allocates,
	// every request through the target's kernel to the driver.
	{"signal_storm_on_standby",
	 {"--hostname", "unit-a", "--role", "standby"},
	 SIGNAL_STORM,
	 {"unit-a(standby)"},
	 0,
	 "every name right\n",
	 ""},
};

class unit_program : public testing::TestWithParam<program_case> {};

TEST_P(unit_program, prints_and_exits_as_the_unit_is)
{
	const program_case &c = GetParam();
	std::vector<std::string> command = {c.program};
	command.insert(command.end(), c.args.begin(), c.args.end());
	const qc_world::program_run run = qc_world::run_in_unit(c.unit, command);
	EXPECT_EQ(run.status, c.status) << run.err;
	EXPECT_EQ(run.out, c.out);
	EXPECT_EQ(run.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(units, unit_program, testing::ValuesIn(program_cases),
			 [](const testing::TestParamInfo<program_case> &info) {
				 return std::string(info.param.name);
			 });

} // namespace
