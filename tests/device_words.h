// Words written to /dev/redun at run time, and what each leaves: one
// sequence for the ppc unit's driver (tests/vm) and for redun-sim
// (tests/world), so that the two take the same words. Each row starts from
// what the rows before it left; the second word is 9 before the first. An
// empty write is not among them: FUSE answers it itself, and the driver
// refuses it.
#pragma once

namespace qc_test {

struct device_word {
	const char *word;
	bool accepted;
	const char *state_after, *second_after;
};

inline constexpr device_word device_words[] = {
	{"standby\n", true, "3", "9"},
	{"active", true, "2", "9"},
	{"7\n", true, "7", "9"},
	{"-3", true, "-3", "9"},
	{"bogus", false, "-3", "9"},
	{"3x", false, "-3", "9"},
	{"standby 305419896", true, "3", "305419896"},
	{"active 4294967295\n", true, "2", "4294967295"},
	{"5 0", true, "5", "0"},
	// Neither half of a refused pair is taken.
	{"standby 4294967296", false, "5", "0"},
	{"standby -1", false, "5", "0"},
	{"standby ", false, "5", "0"},
	{"standby 1 2", false, "5", "0"},
	{"standby  1", false, "5", "0"},
	{"standby 0x10", false, "5", "0"},
	{"sideways 1", false, "5", "0"},
	{" standby 1", false, "5", "0"},
	// 32 bytes and more are never one word.
	{"standby 000000000000000000000000001", false, "5", "0"},
};

} // namespace qc_test
