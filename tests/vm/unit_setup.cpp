// unit-setup [OPTION]... -- COMMAND [ARG]...: sets up the ppc unit it runs
// on as redun-unit sets up a simulated one, then runs COMMAND there. The
// options are redun-unit's; everything not given is reset (an active unit,
// no faults, no requests answered, /etc/hostname "ppc-unit"). The tests
// that drive redun-unit on the build machine drive this on the ppc unit.
#include "device_settings.h"
#include "ppc_unit_device.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

int refuse(const char *why, const char *what)
{
	fprintf(stderr, "unit-setup: %s %s\n", why, what);
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	std::string why;
	if (!qc_vm::on_ppc_unit(why)) {
		fprintf(stderr, "unit-setup: %s\n", why.c_str());
		return 77;
	}
	if (!qc_vm::reset_unit()) {
		fprintf(stderr, "unit-setup: cannot reset the unit: %s\n", strerror(errno));
		return 1;
	}
	bool device = true;
	int i = 1;
	for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
		const char *option = argv[i];
		bool ok = true;
		if (strcmp(option, "--no-hostname") == 0) {
			ok = qc_vm::set_hostname(qc_vm::hostname_kind::missing);
		} else if (strcmp(option, "--hostname-dir") == 0) {
			ok = qc_vm::set_hostname(qc_vm::hostname_kind::directory);
		} else if (strcmp(option, "--no-device") == 0) {
			device = false;
		} else if (i + 1 >= argc) {
			return refuse("no value for", option);
		} else if (strcmp(option, "--hostname") == 0) {
			ok = qc_vm::set_hostname(qc_vm::hostname_kind::content, argv[++i]);
		} else {
			// The driver's parameter for redun-unit's device option.
			const char *param = nullptr;
			for (const auto &s : redun_device::settings)
				if (strncmp(option, "--", 2) == 0 &&
				    strcmp(option + 2, s.option) == 0)
					param = s.parameter;
			if (param == nullptr)
				return refuse("unknown option", option);
			ok = qc_vm::set_param(param, argv[++i]);
			if (!ok && errno == EINVAL)
				return refuse("bad value for", option);
		}
		if (!ok) {
			fprintf(stderr, "unit-setup: %s: %s\n", option, strerror(errno));
			return 1;
		}
	}
	if (i + 1 >= argc)
		return refuse("no command after", "--");
	if (!device && !qc_vm::remove_device_node()) {
		fprintf(stderr, "unit-setup: cannot remove /dev/redun: %s\n", strerror(errno));
		return 1;
	}
	execv(argv[i + 1], argv + i + 1);
	fprintf(stderr, "unit-setup: cannot run %s: %s\n", argv[i + 1], strerror(errno));
	return 127;
}
