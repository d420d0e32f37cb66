// A test on the ppc unit's driver: each starts on a unit reset to its
// defaults (an active unit, no faults), and fails at once anywhere else.
#pragma once

#include "ppc_unit_device.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace qc_vm {

class unit_test : public testing::Test {
protected:
	void SetUp() override
	{
		std::string why;
		ASSERT_TRUE(on_ppc_unit(why)) << why;
		ASSERT_TRUE(reset_unit()) << strerror(errno);
	}

	static void set(const char *name, const std::string &value)
	{
		ASSERT_TRUE(set_param(name, value)) << name << ": " << strerror(errno);
	}
};

} // namespace qc_vm
