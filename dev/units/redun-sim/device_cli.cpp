/*
 * Builds the option table shared by the command lines and turns rejected options and failed output
 * into messages on stderr; refusals exit, while flush_output returns so its caller picks the
 * status.
 */
#include "device_cli.h"

#include "device_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace redun_cli {

void refuse(const char *program, const std::string &message)
{
	fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program, message.c_str(), program);
	exit(2);
}

std::vector<option> with_settings(std::vector<option> own)
{
	// Values follow the order of settings, so the third gets 1002 and c - setting_option finds it
	// again.
	int index = setting_option;
	for (const auto &s : redun_device::settings)
		own.push_back({s.option, required_argument, nullptr, index++});
	own.push_back({"help", no_argument, nullptr, 'h'});
	own.push_back({nullptr, 0, nullptr, 0});
	return own;
}

bool flush_output(const char *program)
{
	// ferror catches an earlier failed write that this flush would not report.
	if (fflush(stdout) == 0 && ferror(stdout) == 0)
		return true;
	fprintf(stderr, "%s: standard output: %s\n", program, strerror(errno));
	return false;
}

void refuse_option(const char *program, int c, char **argv)
{
	// A short option may sit inside a cluster; a long one is the argument
	// just consumed.
	const std::string option = c == '?' && optopt > 0 && optopt < 256
					   ? std::string("-") + static_cast<char>(optopt)
					   : std::string(argv[optind - 1]);
	// getopt_long returns ':' only if the option string asks for it, as "+:h" does.
	refuse(program, c == ':' ? option + " needs a value" : "unknown option " + option);
}

} // namespace redun_cli
