// The unit these tests run on when the ppc unit boots them: its
// /etc/hostname and the redun driver's settings, changed in place. Only on
// a ppc unit (a kernel with the redun module loaded): on any other machine
// nothing here writes anything.
#pragma once

#include <string>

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

} // namespace qc_vm
