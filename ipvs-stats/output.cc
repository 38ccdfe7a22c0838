#include "ipvs-stats/output.h"

namespace ipvs_stats {

int finish_output(FILE* out, int status) {
  // An earlier write may have failed already (the error flag stays set), and
  // the last buffered bytes go out only at the flush.
  const bool write_failed = ferror(out) != 0;
  const bool flush_failed = fflush(out) != 0;
  const bool close_failed = fclose(out) != 0;
  if (status == 0 && (write_failed || flush_failed || close_failed)) return 2;
  return status;
}

}  // namespace ipvs_stats
