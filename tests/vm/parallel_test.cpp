// The library, the driver and redun-role with several threads or processes
// at once against roles being written. They run on both ppc units (presets
// ppc-vm and ppc-vm-smp); only on the e500 unit, whose processors run in
// parallel, do the callers and the writer truly overlap; on mac99 they take
// turns, and a fault that needs them side by side passes there unseen.
#include "ppc_unit_device.h"
#include "quilcustom.h"
#include "unit_fixture.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class in_parallel : public qc_vm::unit_test {
protected:
	void TearDown() override { EXPECT_TRUE(qc_vm::reset_unit()) << strerror(errno); }
};

// Writes each of words to /dev/redun in turn, over and over, until stop.
struct flipper {
	long flips = 0, failed = 0;

	void write_one(int fd, const std::string &word)
	{
		if (write(fd, word.data(), word.size()) != static_cast<ssize_t>(word.size()))
			failed++;
		flips++;
	}

	void run(const std::vector<std::string> &words, const std::atomic<bool> &stop)
	{
		const int fd = open("/dev/redun", O_WRONLY | O_CLOEXEC);
		if (fd < 0) {
			failed++;
			return;
		}
		while (!stop)
			write_one(fd, words[static_cast<size_t>(flips) % words.size()]);
		close(fd);
	}
};

constexpr int callers = 4;
// Each caller asks until it has had each of the two right answers at least
// this often, so that its calls overlapped the flips...
constexpr long enough = 200;
// ...and gives up after this many calls (a hang guard by count).
constexpr long most_calls = 400000;

// What one caller got: the first or the second right answer, or another.
struct tally {
	long first = 0, second = 0, wrong = 0, calls = 0;
	std::string a_wrong_one;

	bool done() const { return (first >= enough && second >= enough) || calls >= most_calls; }
	void count(int which, const std::string &got)
	{
		calls++;
		if (which == 0)
			first++;
		else if (which == 1)
			second++;
		else if (wrong++ == 0)
			a_wrong_one = got;
	}
};

// callers threads, each calling one_call(its tally) until done(), while a
// writer flips between words.
template <typename call>
std::vector<tally> ask_while_flipping(const std::vector<std::string> &words, call one_call)
{
	std::vector<tally> tallies(callers);
	std::atomic<bool> stop{false};
	flipper writer;
	// The unit starts as one of the words has it, before any caller asks.
	const int fd = open("/dev/redun", O_WRONLY | O_CLOEXEC);
	writer.write_one(fd, words.back());
	if (fd >= 0)
		close(fd);
	std::thread writing([&] { writer.run(words, stop); });
	std::vector<std::thread> pool;
	for (tally &t : tallies)
		pool.emplace_back([&t, &one_call] {
			while (!t.done())
				one_call(t);
		});
	for (std::thread &t : pool)
		t.join();
	stop = true;
	writing.join();
	EXPECT_EQ(writer.failed, 0) << "writes refused, of " << writer.flips;
	return tallies;
}

void expect_whole(const std::vector<tally> &tallies, const char *first, const char *second)
{
	for (const tally &t : tallies) {
		EXPECT_EQ(t.wrong, 0) << "one was " << t.a_wrong_one;
		EXPECT_GE(t.first, enough) << first << ", of " << t.calls;
		EXPECT_GE(t.second, enough) << second << ", of " << t.calls;
	}
}

TEST_F(in_parallel, standby_names_stay_whole_while_the_role_flips)
{
	ASSERT_TRUE(qc_vm::set_hostname(qc_vm::hostname_kind::content, "unit-f\n"));
	const auto tallies = ask_while_flipping({"standby", "active"}, [](tally &t) {
		char name[64];
		memset(name, 'x', sizeof name);
		const int got = gethostname(name, sizeof name);
		const std::string text = got == 0 ? std::string(name, strnlen(name, sizeof name))
						  : std::string("failed: ") + strerror(errno);
		t.count(text == "unit-f(standby)" ? 0 : text == "unit-f" ? 1 : 2, text);
	});
	expect_whole(tallies, "standby names", "active names");
}

// Two records that differ in both words, written whole; a reader that saw
// one word of each would have a record that is neither.
const redun_status pairs[] = {{REDUN_STATE_STANDBY, 0x12345678u},
			      {REDUN_STATE_ACTIVE, 0x87654321u}};
const std::vector<std::string> pair_writes = {"standby 305419896", "active 2271560481"};

int which_pair(int state, unsigned long second)
{
	for (int i = 0; i < 2; i++)
		if (state == pairs[i].state && second == pairs[i].reserved)
			return i;
	return 2;
}

TEST_F(in_parallel, records_stay_whole_while_role_and_second_word_flip_together)
{
	const auto requests = ask_while_flipping(pair_writes, [](tally &t) {
		// A descriptor a thread, as the library keeps them.
		thread_local const int fd = open("/dev/redun", O_RDONLY | O_CLOEXEC);
		redun_status record{-1, 0};
		if (fd < 0 || ioctl(fd, REDUN_GET_STATUS, &record) != 0) {
			t.count(2, std::string("failed: ") + strerror(errno));
			return;
		}
		t.count(which_pair(record.state, record.reserved),
			std::to_string(record.state) + " " + std::to_string(record.reserved));
	});
	expect_whole(requests, "standby records", "active records");

	// The device's status line, read while the pair flips, is of one
	// moment too.
	const auto lines = ask_while_flipping(pair_writes, [](tally &t) {
		const int fd = open("/dev/redun", O_RDONLY | O_CLOEXEC);
		char line[256] = {};
		const ssize_t n = fd < 0 ? -1 : read(fd, line, sizeof line - 1);
		if (fd >= 0)
			close(fd);
		int state = -1;
		unsigned long second = 0;
		const bool parsed = n > 0 && sscanf(line, "role=%*s state=%d second-word=%lu",
						    &state, &second) == 2;
		t.count(parsed ? which_pair(state, second) : 2, line);
	});
	expect_whole(lines, "standby lines", "active lines");
}

TEST_F(in_parallel, fork_while_threads_are_inside_a_request_gives_the_child_its_name)
{
	ASSERT_TRUE(qc_vm::set_hostname(qc_vm::hostname_kind::content, "unit-k\n"));
	set("role", "standby");
	// Long enough that every fork finds threads inside the driver.
	set("delay_us", "2000");
	std::atomic<bool> stop{false};
	std::atomic<long> parent_wrong{0};
	std::vector<std::thread> inside;
	for (int t = 0; t < callers; t++)
		inside.emplace_back([&] {
			while (!stop) {
				char name[64];
				if (gethostname(name, sizeof name) != 0 ||
				    strcmp(name, "unit-k(standby)") != 0)
					parent_wrong++;
			}
		});
	// A hang guard of a minute: the unit is emulated.
	for (int i = 0; i < 6000 && std::stol(qc_vm::get_param("requests")) < 2 * callers; i++)
		usleep(10000);

	constexpr int forks = 30;
	int right = 0, last_status = 0;
	for (int i = 0; i < forks; i++) {
		const pid_t child = fork();
		if (child == 0) {
			// Anything the threads left held in the child hangs here.
			alarm(30);
			char name[64];
			redun_status status{};
			const bool ok = gethostname(name, sizeof name) == 0 &&
					strcmp(name, "unit-k(standby)") == 0 &&
					redun_get_status(&status) == 0 &&
					status.state == REDUN_STATE_STANDBY;
			_exit(ok ? 0 : 1);
		}
		ASSERT_GT(child, 0) << strerror(errno);
		ASSERT_EQ(waitpid(child, &last_status, 0), child);
		if (WIFEXITED(last_status) && WEXITSTATUS(last_status) == 0)
			right++;
	}
	stop = true;
	for (std::thread &t : inside)
		t.join();
	EXPECT_EQ(right, forks) << "last child's wait status " << last_status;
	EXPECT_EQ(parent_wrong, 0);
}

// redun-role --watch against a writer that flips faster than it looks:
// each line must still be a change from the line before, with the state
// of its role, and the last the role left in place.
TEST_F(in_parallel, role_watch_reports_only_real_changes_across_quick_flips)
{
	set("role", "standby");
	qc_vm::role_watch watch(REDUN_ROLE, "0.01");
	ASSERT_TRUE(watch.running()) << strerror(errno);
	ASSERT_EQ(watch.next(), "standby start 3");

	// Flips at uneven gaps around the watcher's interval, ending on
	// active, before reading what it printed.
	const int fd = open("/dev/redun", O_WRONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0) << strerror(errno);
	unsigned int gap = 1;
	for (int i = 0; i < 301; i++) {
		const char *role = i % 2 == 0 ? "active" : "standby";
		ASSERT_EQ(write(fd, role, strlen(role)), static_cast<ssize_t>(strlen(role)));
		gap = gap * 1103515245u + 12345u;
		usleep(gap % 20000);
	}
	close(fd);
	ASSERT_EQ(qc_vm::get_param("role"), "2") << "the writer stopped early";

	std::string previous = "standby";
	int changes = 0;
	for (;;) {
		const std::optional<std::string> line = watch.next();
		ASSERT_TRUE(line.has_value()) << "no line for the last role, after " << changes;
		ASSERT_EQ(*line, previous == "standby" ? "active standby 2" : "standby active 3")
			<< "after " << changes << " changes";
		previous = line->substr(0, line->find(' '));
		changes++;
		// The writer has ended on active: once nothing more comes after
		// an active line while the watcher looks many times again, that
		// was the last.
		if (previous == "active" && !watch.line_pending()) {
			usleep(300000);
			if (!watch.line_pending())
				break;
		}
	}
	const int status = watch.stop();
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
	EXPECT_EQ(watch.errors(), "");
}

} // namespace
