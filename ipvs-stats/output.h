#pragma once
// The last step of a run: the report must have reached its destination whole.

#include <cstdio>

namespace ipvs_stats {

// Flushes and closes `out` after a run that returned exit status `status`.
// Returns 2 when the run succeeded (0) but some of what it wrote could not be
// written (a write, the flush or the close failed), and `status` otherwise.
int finish_output(FILE* out, int status);

}  // namespace ipvs_stats
