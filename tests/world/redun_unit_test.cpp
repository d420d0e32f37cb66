// The walls of a unit made by redun-unit: what a command on it can do to the
// entries the unit takes from the machine, to its own files and to the
// kernel's host name, and who may query its device.
//
// The machine the unit is made from is itself a stand-in: every case runs in
// a child with private mount and UTS namespaces whose /etc and /dev are
// tmpfs fixtures and whose host name is the child's own. A unit that let a
// write or a rename through would change only the stand-in, where the case
// sees it; the real machine is out of reach even when a case fails.
#include "child_process.h"
#include "private_world.h"
#include "world_run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace qc_world {
namespace {

using qc_test::run_in_child;

// Where the child mounts the tmpfs that holds the private files' sources.
const scratch_directory scratch_dir;

const char *const machine_kernel_name = "standin-kernel";
const char *const private_hosts = "127.0.1.1\tunit-a\n";

// The whole content of a file, or "" where it cannot be read.
std::string file_text(const std::string &path)
{
	std::string text;
	if (FILE *f = fopen(path.c_str(), "re")) {
		char buf[4096];
		size_t n = 0;
		while ((n = fread(buf, 1, sizeof buf, f)) > 0)
			text.append(buf, n);
		fclose(f);
	}
	return text;
}

// Everything of the stand-in machine that a unit takes or could reach: each
// file's content, each directory's names, and for both the mode, owner and
// modification and change times; the kernel's host name.
std::string fingerprint(const std::string &path)
{
	struct stat st = {};
	if (lstat(path.c_str(), &st) != 0)
		return path + ": " + strerror(errno) + "\n";
	char head[256];
	snprintf(head, sizeof head, "%s: mode %o uid %u mtime %lld.%09ld ctime %lld.%09ld ",
		 path.c_str(), st.st_mode, st.st_uid, static_cast<long long>(st.st_mtim.tv_sec),
		 st.st_mtim.tv_nsec, static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
	std::string text = head;
	if (S_ISDIR(st.st_mode)) {
		DIR *d = opendir(path.c_str());
		while (const dirent *e = d != nullptr ? readdir(d) : nullptr)
			text += std::string(e->d_name) + " ";
		if (d != nullptr)
			closedir(d);
	} else {
		text += file_text(path);
	}
	return text + "\n";
}

std::string machine_state()
{
	std::string state;
	for (const char *path :
	     {"/etc", "/etc/hosts", "/etc/hostname", "/etc/conf.d", "/etc/conf.d/entry", "/dev",
	      "/dev/entry", "/dev/sub/inner", "/dev/sub/inner/entry"})
		state += fingerprint(path);
	state += fingerprint(scratch_dir.path() + "/hosts");
	utsname u = {};
	uname(&u);
	return state + "kernel name: " + u.nodename + "\n";
}

bool put(const std::string &path, const char *text, std::string &why)
{
	return redun_world::create_file(path, text, why);
}

std::string namespace_of(const char *kind)
{
	char link[64] = {};
	const ssize_t n =
		readlink((std::string("/proc/self/ns/") + kind).c_str(), link, sizeof link - 1);
	return n > 0 ? link : "";
}

bool write_proc(const char *path, const std::string &text)
{
	FILE *f = fopen(path, "we");
	if (f == nullptr)
		return false;
	const bool written = fputs(text.c_str(), f) >= 0;
	return fclose(f) == 0 && written;
}

// The guard: mount and UTS namespaces of the child's own (in a user
// namespace that maps it to root, for an ordinary user). It is made here
// with unshare itself, not with the code under test, so that a fault there
// cannot take it away, and it is checked before anything runs in it.
bool enter_guard(std::string &why)
{
	const std::string mounts = namespace_of("mnt"), names = namespace_of("uts");
	const uid_t uid = geteuid();
	const gid_t gid = getegid();
	if (unshare(CLONE_NEWNS | CLONE_NEWUTS | (uid == 0 ? 0 : CLONE_NEWUSER)) != 0) {
		why = std::string("cannot make the guard's namespaces: ") + strerror(errno);
		return false;
	}
	if (uid != 0 && !(write_proc("/proc/self/setgroups", "deny") &&
			  write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
			  write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))) {
		why = std::string("cannot map the guard's user: ") + strerror(errno);
		return false;
	}
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
		why = std::string("cannot make the guard's mounts private: ") + strerror(errno);
		return false;
	}
	return !mounts.empty() && namespace_of("mnt") != mounts && namespace_of("uts") != names;
}

// The stand-in machine, in the guarded child: /etc with a file, the host
// name file and a directory holding a file; /dev with a file, a directory
// with a mount in it that holds a file, and the real null and fuse devices,
// which no case writes to as files; in the scratch directory the private
// file's source and copies of the self-test and the library, which an
// ordinary user can run wherever the build lies; the child's own kernel
// name.
bool enter_stand_in_machine(std::string &why)
{
	// The real /dev, for its two devices once the stand-in covers it.
	const int real_dev = open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
	const std::string from = "/proc/self/fd/" + std::to_string(real_dev) + "/";
	const auto tmpfs_on = [](const char *dir) {
		return mount("tmpfs", dir, "tmpfs", 0, "mode=0755") == 0;
	};
	const auto bind_device = [&](const char *name) {
		const std::string target = std::string("/dev/") + name;
		return put(target, "", why) &&
		       mount((from + name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
	};
	const bool made = real_dev >= 0 && tmpfs_on(scratch_dir.path().c_str()) &&
			  tmpfs_on("/etc") && tmpfs_on("/dev") && mkdir("/etc/conf.d", 0755) == 0 &&
			  mkdir("/dev/sub", 0755) == 0 && mkdir("/dev/sub/inner", 0755) == 0 &&
			  tmpfs_on("/dev/sub/inner") && bind_device("null") && bind_device("fuse");
	if (real_dev >= 0)
		close(real_dev);
	if (!made) {
		why = std::string("cannot make the stand-in machine: ") + strerror(errno);
		return false;
	}
	return put("/etc/hosts", "127.0.0.1\tlocalhost\n", why) &&
	       put("/etc/hostname", "standin-unit\n", why) &&
	       put("/etc/conf.d/entry", "setting\n", why) &&
	       put("/dev/entry", "a file in /dev\n", why) &&
	       put("/dev/sub/inner/entry", "a file in a mount in /dev\n", why) &&
	       put(scratch_dir.path() + "/hosts", private_hosts, why) &&
	       redun_world::create_file(scratch_dir.path() + "/libquilcustom.so",
					file_text(QC_LIBRARY), why) &&
	       redun_world::create_file(scratch_dir.path() + "/quilcustom-selftest",
					file_text(QC_SELFTEST), why, 0755) &&
	       sethostname(machine_kernel_name, strlen(machine_kernel_name)) == 0;
}

struct unit_result {
	char unavailable[256];     // no guard can be made here, and why
	bool unguarded;            // the guard's namespaces were the test's
	char cannot_stand_in[256]; // the guard is up, the stand-in is not
	int status;
	char out[512], err[512];
	bool machine_unchanged;
	char machine_before[2048], machine_after[2048];
};

template <size_t N> void copy_text(char (&to)[N], const std::string &from)
{
	snprintf(to, N, "%s", from.c_str());
}

// redun-unit unit_args -- sh -c command, on the stand-in machine.
std::optional<unit_result> on_stand_in(const std::vector<std::string> &unit_args,
				       const std::string &command)
{
	return run_in_child<unit_result>([&] {
		unit_result r{};
		std::string why;
		if (!enter_guard(why)) {
			copy_text(r.unavailable, why);
			r.unguarded = why.empty();
			return r;
		}
		if (!enter_stand_in_machine(why)) {
			copy_text(r.cannot_stand_in, why);
			return r;
		}
		std::vector<std::string> args = unit_args;
		for (std::string &a : args)
			if (const size_t at = a.find("SCRATCH"); at != std::string::npos)
				a.replace(at, 7, scratch_dir.path());
		const std::string before = machine_state();
		const auto run = run_in_unit(args, {"sh", "-c", command});
		const std::string after = machine_state();
		if (unit_unavailable(run))
			copy_text(r.unavailable, run.err);
		r.status = run.status;
		copy_text(r.out, run.out);
		copy_text(r.err, run.err);
		r.machine_unchanged = before == after;
		copy_text(r.machine_before, before);
		copy_text(r.machine_after, after);
		return r;
	});
}

struct wall_case {
	const char *name;
	std::vector<std::string> unit_args; // SCRATCH: the private file's directory
	std::string command;                // run by sh on the unit
	bool succeeds;                      // the command's exit status is 0
	std::optional<std::string> out;     // its standard output
};
void PrintTo(const wall_case &c, std::ostream *os)
{
	*os << c.name;
}

class unit_wall : public testing::TestWithParam<wall_case> {};

TEST_P(unit_wall, keeps_the_machine_as_it_was)
{
	const wall_case &c = GetParam();
	std::vector<std::string> args = {"--no-device"};
	args.insert(args.end(), c.unit_args.begin(), c.unit_args.end());
	const auto got = on_stand_in(args, c.command);
	ASSERT_TRUE(got);
	ASSERT_FALSE(got->unguarded) << "nothing ran: the guard would not have held";
	QC_SKIP_UNLESS_CI(got->unavailable[0] != '\0', got->unavailable);
	ASSERT_STREQ(got->cannot_stand_in, "");
	EXPECT_EQ(got->status == 0, c.succeeds) << "status " << got->status << ": " << got->err;
	if (c.out)
		EXPECT_EQ(got->out, *c.out);
	EXPECT_TRUE(got->machine_unchanged) << "before:\n"
					    << got->machine_before << "after:\n"
					    << got->machine_after;
}

INSTANTIATE_TEST_SUITE_P(
	walls, unit_wall,
	testing::Values(wall_case{"a_taken_file_refuses_a_write",
				  {},
				  "echo x >> /etc/hosts",
				  false,
				  std::nullopt},
			wall_case{"a_taken_file_refuses_new_times",
				  {},
				  "touch /etc/hosts",
				  false,
				  std::nullopt},
			wall_case{"a_taken_file_refuses_a_new_mode",
				  {},
				  "chmod 600 /etc/hosts",
				  false,
				  std::nullopt},
			wall_case{"the_machines_host_name_file_refuses_a_write",
				  {},
				  "echo other > /etc/hostname",
				  false,
				  std::nullopt},
			wall_case{"a_taken_directory_refuses_a_rename",
				  {},
				  "mv /etc/conf.d/entry /etc/conf.d/moved",
				  false,
				  std::nullopt},
			wall_case{"a_taken_directory_refuses_a_removal",
				  {},
				  "rm -f /etc/conf.d/entry",
				  false,
				  std::nullopt},
			wall_case{"a_taken_directory_refuses_a_new_file",
				  {},
				  "echo x > /etc/conf.d/new",
				  false,
				  std::nullopt},
			wall_case{"a_file_taken_from_dev_refuses_a_write",
				  {},
				  "echo x > /dev/entry",
				  false,
				  std::nullopt},
			wall_case{"a_mount_within_a_taken_directory_refuses_a_write",
				  {},
				  "echo x > /dev/sub/inner/entry",
				  false,
				  std::nullopt},
			wall_case{"a_new_file_in_etc_stays_in_the_unit",
				  {},
				  "echo made > /etc/made-here && cat /etc/made-here",
				  true,
				  "made\n"},
			wall_case{"a_private_copy_takes_a_write_and_keeps_its_source",
				  {"--etc", "hosts=SCRATCH/hosts"},
				  "echo added >> /etc/hosts && cat /etc/hosts",
				  true,
				  "127.0.1.1\tunit-a\nadded\n"},
			wall_case{"a_private_host_name_file_takes_a_write",
				  {"--hostname", "unit-a\n"},
				  "echo unit-b > /etc/hostname && cat /etc/hostname",
				  true,
				  "unit-b\n"},
			wall_case{"renaming_the_unit_leaves_the_machines_name",
				  {"--hostname", "unit-a\n"},
				  "hostname other && uname -n",
				  true,
				  "other\n"},
			wall_case{"the_kernel_name_is_the_first_line_of_the_unit_file",
				  {"--hostname", "unit-a\nsecond line\n"},
				  "uname -n",
				  true,
				  "unit-a\n"},
			wall_case{"the_kernel_name_is_the_machines_host_name_file_by_default",
				  {},
				  "uname -n",
				  true,
				  "standin-unit\n"},
			wall_case{"the_kernel_name_can_be_set_apart",
				  {"--hostname", "unit-a\n", "--kernel-name", "kernel-a"},
				  "uname -n",
				  true,
				  "kernel-a\n"},
			wall_case{"a_unit_without_a_host_name_file_keeps_the_machines_kernel_name",
				  {"--no-hostname"},
				  "uname -n",
				  true,
				  "standin-kernel\n"},
			wall_case{"a_long_first_line_is_cut_to_the_kernels_64_bytes",
				  {"--hostname", std::string(70, 'n')},
				  "uname -n",
				  true,
				  std::string(64, 'n') + "\n"}),
	[](const testing::TestParamInfo<wall_case> &info) { return info.param.name; });

// The device answers every process its mode allows, as a device node does.

struct mode_case {
	const char *name;
	std::vector<std::string> mode_args;
	bool ordinary_user; // the program runs as nobody, else as root
	const char *out, *err;
};
void PrintTo(const mode_case &c, std::ostream *os)
{
	*os << c.name;
}

class device_mode : public testing::TestWithParam<mode_case> {};

TEST_P(device_mode, lets_in_the_users_it_allows)
{
	const mode_case &c = GetParam();
	// Only root can make a unit in which a program runs as another user.
	QC_SKIP_UNLESS_CI(geteuid() != 0, "a program of an ordinary user in a unit needs root");
	std::vector<std::string> args = {"--hostname", "unit-a\n", "--role", "standby"};
	args.insert(args.end(), c.mode_args.begin(), c.mode_args.end());
	const std::string as_user =
		c.ordinary_user ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
	// The self-test exits with 1 by design: only its output counts.
	const auto got =
		on_stand_in(args, as_user + "env LD_LIBRARY_PATH=" + scratch_dir.path() + " " +
					  scratch_dir.path() + "/quilcustom-selftest");
	ASSERT_TRUE(got);
	ASSERT_FALSE(got->unguarded) << "nothing ran: the guard would not have held";
	QC_SKIP_UNLESS_CI(got->unavailable[0] != '\0', got->unavailable);
	ASSERT_STREQ(got->cannot_stand_in, "");
	EXPECT_STREQ(got->out, c.out);
	EXPECT_STREQ(got->err, c.err);
	EXPECT_TRUE(got->machine_unchanged);
}

INSTANTIATE_TEST_SUITE_P(
	modes, device_mode,
	testing::Values(mode_case{"anyone_by_default", {}, true, "unit-a(standby)\n", ""},
			mode_case{"not_an_ordinary_user_when_only_its_owner_may",
				  {"--device-mode", "0600"},
				  true,
				  "unit-a\n",
				  "redun_get_status returned Permission denied\n"},
			mode_case{"root_whatever_the_mode",
				  {"--device-mode", "000"},
				  false,
				  "unit-a(standby)\n",
				  ""}),
	[](const testing::TestParamInfo<mode_case> &info) { return info.param.name; });

} // namespace
} // namespace qc_world
