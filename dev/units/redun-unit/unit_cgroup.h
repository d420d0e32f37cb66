// The unit's cgroups: one of its own in every cgroup hierarchy where the
// caller may make one (cgroup v2, and each v1 hierarchy of a hybrid
// layout), below the caller's own, named redun-unit-PID for the runner
// that made it. The unit's first process joins them before it unshares
// the cgroup namespace, so that a cgroup file system mounted inside shows
// the unit's cgroups and nothing above them. Where a pids or memory
// controller is there, the runner's cgroup holds the limits, and the
// unit's processes are in one below it ("unit"), the namespace's root;
// nothing is ever written outside the cgroups made here, so no parent's
// setting changes.
#pragma once

#include <string>
#include <vector>

namespace redun_world {

struct cgroup_limits {
	unsigned long pids;
	unsigned long long memory; // bytes
};

class unit_cgroups {
public:
	// Removes the empty cgroups that runners now gone left beside the
	// caller's, then makes the unit's own with the limits. A hierarchy
	// where the caller may not make one (an ordinary user's v1, a
	// read-only cgroup file system) is left out; false, with why, only
	// when a cgroup made here cannot take its limits.
	bool make(const cgroup_limits &limits, std::string &why);

	// Whether both limits hold: some cgroup of the unit's has each.
	bool limited() const { return pids_limited_ && memory_limited_; }

	// In the unit's first process: joins every cgroup made, before the
	// cgroup namespace is unshared.
	bool enter(std::string &why) const;

	// Once the unit has ended: removes its cgroups, with any made inside
	// them.
	void remove();

	struct made_cgroup {
		std::string path;
		int lock = -1;  // the directory, locked while the runner lives
		int procs = -1; // its cgroup.procs, open for the unit to join
	};

private:
	std::vector<made_cgroup> made_;
	bool pids_limited_ = false, memory_limited_ = false;
};

} // namespace redun_world
