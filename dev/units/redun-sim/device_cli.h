// What redun-sim and redun-unit share of their command lines.
#pragma once

#include <getopt.h>
#include <string>
#include <vector>

namespace redun_cli {

// Writes "program: message" and a hint to --help on stderr, exits with 2.
[[noreturn]] void refuse(const char *program, const std::string &message);

// The program's own options, then the device's settings, which getopt_long
// reports as setting_option + their index in redun_device::settings,
// then --help ('h') and the terminating entry.
inline constexpr int setting_option = 1000;
std::vector<option> with_settings(std::vector<option> own);

// Refuses what getopt_long reported as c, when c is ':' or '?'.
[[noreturn]] void refuse_option(const char *program, int c, char **argv);

// The status of a program whose standard output could not be written.
inline constexpr int output_failed = 74;

// Flushes standard output; false, after "program: standard output: why" on
// stderr, when it could not all be written (a full disk, a closed
// descriptor).
bool flush_output(const char *program);

} // namespace redun_cli
