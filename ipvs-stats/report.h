#pragma once
// The CSV report: the running state of the director block being read, the
// four kinds of output line, and the walk over the file's lines.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "ipvs-stats/ipvs_query.h"

namespace ipvs_stats {

inline constexpr std::string_view kHeader =
    "# svname,drname,status,mode,weight,scur,sinact,stot,pin,pout,bin,bout,act,bck,pid,iid,sid,\n";

// The block from one director line to the next or to the end of the file.
// Counts are kept unsigned so that they wrap instead of overflowing; the
// signed columns print them as two's complement.
struct DirectorState {
  bool open = false;             // a director line has been read
  uint32_t director_number = 0;  // ordinal of the director line; never reset
  std::string director_name;
  ipvs::ServiceKey key;  // address, port, UDP choice, and director_number as mark
  std::optional<ipvs::Service> service_entry;
  // The service's real servers, asked for once, at the block's first server
  // line; every server line of the block is looked up in this one answer.
  bool dests_asked = false;
  ipvs::DestList dests;
  uint32_t server_number = 0;
  bool any_server_up = false;
  uint32_t active_count = 0;
  uint32_t backup_count = 0;
  uint32_t active_conns_sum = 0;
  uint32_t inactive_conns_sum = 0;
};

// The lines, each with its 17 fields, trailing comma and line feed. Names are
// printed as they stand: nothing is quoted or escaped.
std::string found_server_line(std::string_view director, std::string_view server, bool check,
                              bool sorry, const ipvs::Dest& d, uint32_t iid, uint32_t sid);
// The same, appended to `out`: the report's own path, without a string per line.
void append_found_server_line(std::string& out, std::string_view director, std::string_view server,
                              bool check, bool sorry, const ipvs::Dest& d, uint32_t iid,
                              uint32_t sid);
std::string missing_server_line(std::string_view director, std::string_view server, bool check,
                                bool sorry, uint32_t iid, uint32_t sid);
// The summary of a block whose service the kernel has; needs `service_entry`.
std::string director_summary_line(const DirectorState& s);
std::string missing_director_line(std::string_view director, uint32_t iid);

// Handles one line as line_content gives it, appending what it prints to
// `out`. Makes the kernel requests through `s`.
void report_line(DirectorState& st, ipvs::Session& s, std::string_view line, std::string& out);
// End of file: closes the open block, if any.
void report_end(DirectorState& st, std::string& out);

// The exit status of a report that did not read its whole file: a line
// longer than kMaxLineBytes, a file larger than kMaxFileBytes, a read error.
inline constexpr int kExitFileNotRead = 3;

// The report: the header, then the lines of `in` up to its end, written to
// `out` in large pieces. Returns 0, or kExitFileNotRead when it stopped
// before the end of `in` (then without the open block's closing line).
int report_stream(FILE* in, ipvs::Session& s, FILE* out);

// The report of a file's text, through report_stream.
std::string report_text(std::string_view text, ipvs::Session& s);

// The program: argv[1] names the file, opened "r+". Asks the kernel for the
// IPVS family through `ch` once the file is open, writes the report to `out`
// and returns the exit status: 0 with no output when there is no argument, 1
// with no output when the file can't be opened, kExitFileNotRead when it
// could not be read whole (see report_stream), else 0.
int run(int argc, const char* const* argv, const ipvs::Channel& ch, FILE* out);

}  // namespace ipvs_stats
