// The unit these tests run on when the ppc unit boots them: its
// /etc/hostname and the redun driver's settings, changed in place. Only on
// a ppc unit (a kernel with the redun module loaded): on any other machine
// nothing here writes anything.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace qc_vm {

// True on a ppc unit; otherwise why not.
bool on_ppc_unit(std::string &why);

// The driver's parameter (under /sys/module/redun/parameters); false with
// errno when it cannot be written.
bool set_param(const char *name, const std::string &value);
std::string get_param(const char *name);

// Every setting back to an active unit with no faults and no requests
// answered, /dev/redun present, /etc/hostname holding "ppc-unit".
bool reset_unit();

enum class hostname_kind { content, missing, directory };
bool set_hostname(hostname_kind how, const std::string &bytes = {});
bool remove_device_node();

// The next line of fd without its newline, kept in buffered until then;
// nothing at its end, or when none comes within a minute (a hang guard:
// the unit is emulated).
std::optional<std::string> next_line(int fd, std::string &buffered);

// A redun-role --watch of the unit, its standard output on a pipe read
// through next(), its standard error kept in a memory file.
class role_watch {
public:
	// Starts PROGRAM --watch --interval SECONDS; running() tells whether
	// it could.
	role_watch(const char *program, const char *seconds);
	~role_watch();
	role_watch(const role_watch &) = delete;
	role_watch &operator=(const role_watch &) = delete;

	bool running() const { return pid_ > 0; }
	std::optional<std::string> next() { return next_line(out_, buffered_); }
	// Whether a line has come and not been read yet.
	bool line_pending();
	// Ends it with SIGTERM; its wait status, or -1.
	int stop();
	// What it wrote to standard error.
	std::string errors() const;

private:
	pid_t pid_ = -1;
	int out_ = -1, err_ = -1;
	std::string buffered_;
};

} // namespace qc_vm
