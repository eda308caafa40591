// A seam for injecting failures of the system into pread and fstat: the shim, linked into a test
// ahead of the C library, stands in for both and fails the call it is told to.
#pragma once

#include <cstdint>

extern "C"
{

	/// The calls the shim stands in for.
	enum FaultShimCall
	{
		FAULT_SHIM_PREAD = 0,
		FAULT_SHIM_FSTAT = 1
	};

	/// How the chosen call fails.
	enum FaultShimMode
	{
		/// Returns -1 with the given errno.
		FAULT_SHIM_ERROR = 0,
		/// A pread that reads nothing, as at the end of the file.
		FAULT_SHIM_NOTHING = 1,
		/// A pread that reads half of what it was asked for (at least one byte).
		FAULT_SHIM_SHORT = 2
	};

	/// From now on counts the calls of each kind, and fails the nth (from 1) call of that kind as
	/// mode says; nth 0 fails nothing and only counts.
	void faultShimArm(int call, int64_t nth, int mode, int error);
	/// Stops counting and failing.
	void faultShimDisarm();
	/// The calls of that kind since the last arm.
	int64_t faultShimCalls(int call);
	/// The bytes pread gave since the last arm.
	int64_t faultShimPreadBytes();
	/// Whether the chosen call has been failed since the last arm.
	int faultShimFired();
}
