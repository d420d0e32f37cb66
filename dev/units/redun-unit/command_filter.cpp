#include "command_filter.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <seccomp.h>
#include <sys/ioctl.h>

namespace redun_world {
namespace {

// The ABIs a process of an x86 machine can make system calls in, whatever
// its own: one missing from the filter would be a way round it. A call in
// an ABI the filter does not know ends the process (libseccomp's default).
constexpr std::array<uint32_t, 3> x86_abis = {SCMP_ARCH_X86_64, SCMP_ARCH_X32, SCMP_ARCH_X86};

bool is_x86(uint32_t arch)
{
	return arch == SCMP_ARCH_X86_64 || arch == SCMP_ARCH_X32 || arch == SCMP_ARCH_X86;
}

bool build(scmp_filter_ctx filter, std::string &why)
{
	if (seccomp_attr_set(filter, SCMP_FLTATR_CTL_NNP, 0) != 0) {
		why = "cannot leave no_new_privs off";
		return false;
	}
	if (is_x86(seccomp_arch_native())) {
		for (const uint32_t abi : x86_abis) {
			const int added = seccomp_arch_add(filter, abi);
			if (added != 0 && added != -EEXIST) {
				why = std::string("cannot filter every x86 ABI: ") +
				      strerror(-added);
				return false;
			}
		}
	}
	const uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
	// Native numbers: libseccomp finds each call's number in the other ABIs.
	for (const int call : {SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key)}) {
		if (seccomp_rule_add(filter, refuse, call, 0) != 0) {
			why = "cannot refuse the keyring calls";
			return false;
		}
	}
	// The kernel takes the request as an unsigned int: the upper half of
	// the register must not let the same request through.
	// (The comparison spelled out: SCMP_A1 is a C compound literal.)
	for (const unsigned long request : {TIOCSTI, TIOCLINUX}) {
		const scmp_arg_cmp low_half_is{1, SCMP_CMP_MASKED_EQ, 0xffffffffUL, request};
		if (seccomp_rule_add_array(filter, refuse, SCMP_SYS(ioctl), 1, &low_half_is) != 0) {
			why = "cannot refuse the terminal ioctls";
			return false;
		}
	}
	return true;
}

} // namespace

bool refuse_keyrings_and_injection(std::string &why)
{
	scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
	if (filter == nullptr) {
		why = "cannot make the command's seccomp filter";
		return false;
	}
	bool ok = build(filter, why);
	if (ok) {
		const int loaded = seccomp_load(filter);
		if (loaded != 0) {
			why = std::string("cannot load the command's seccomp filter: ") +
			      strerror(-loaded);
			ok = false;
		}
	}
	seccomp_release(filter);
	return ok;
}

} // namespace redun_world
