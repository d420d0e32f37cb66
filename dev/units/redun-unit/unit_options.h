// redun-unit's command line: what the unit is to hold, and the command.
#pragma once

#include "unit_cgroup.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace redun_unit {

enum class hostname_fixture { machines, text, directory, none };

// A file of the unit's own in /etc, read from the machine before the unit
// is made.
struct private_file {
	std::string name;
	std::string text;
	mode_t mode;
};

struct unit_options {
	hostname_fixture hostname = hostname_fixture::machines;
	std::string hostname_text;
	std::optional<std::string> kernel_name;
	std::vector<private_file> etc;
	std::vector<std::string> rw; // the caller's directories, as given, bound read-write
	std::string cwd = "/";       // where redun-unit was started
	bool device = true;
	std::string device_mode = "0666";
	std::vector<std::string> sim_args; // the settings, for redun-sim
	std::string first_device_option;   // for refusing it with --no-device
	bool pty = false;                  // a terminal of the unit's own, relayed
	// Enough for the suite's heaviest units; also the size of the tmpfs
	// that holds what the unit writes, and of its /dev/shm.
	redun_world::cgroup_limits limits = {4096, 2ULL << 30};
	bool limits_given = false; // --pids or --memory: say when they cannot hold
	char **command = nullptr;
};

// The options in argv, checked, the files of --etc read and the
// directories of --rw checked (again in the unit, on what it binds);
// --help is answered here. Bad arguments exit with 2.
unit_options parse_options(int argc, char **argv);

// "redun-unit: message" and a hint to --help on stderr, exit status 2.
[[noreturn]] void refuse(const std::string &message);

} // namespace redun_unit
