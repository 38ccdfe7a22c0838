#include "ipvs-stats/report.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "ipvs-stats/director_file.h"
#include "ipvs-stats/line_reader.h"

namespace ipvs_stats {

namespace {

// What gathers before it is written; at most a line's worth more.
constexpr size_t kOutputBatch = 32768;

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// A line, gathered on the stack and appended to the output at once. Names
// longer than a line of the file can hold go to the output directly.
struct Tail {
  static constexpr size_t kNames = 2 * 4096;
  char buf[kNames + 384];  // the names, and every number and word of a line at its widest
  char* p = buf;

  void pair(unsigned v) {
    std::memcpy(p, kPairs + 2 * v, 2);
    p += 2;
  }
  // A number in decimal and its comma; small ones, the most common, at once.
  void num(uint64_t v) {
    if (v < 10) {
      *p++ = static_cast<char>('0' + v);
    } else if (v < 100) {
      pair(static_cast<unsigned>(v));
    } else if (v < 10000) {
      const auto u = static_cast<unsigned>(v);
      if (u >= 1000)
        pair(u / 100);
      else
        *p++ = static_cast<char>('0' + u / 100);
      pair(u % 100);
    } else {
      p = std::to_chars(p, buf + sizeof buf, v).ptr;
    }
    *p++ = ',';
  }
  // The signed columns print the wrapped count as printf's %d would.
  void sgn(uint32_t v) {
    if (v >= 0x80000000u) {
      *p++ = '-';
      v = ~v + 1;  // the magnitude, 2^31 included
    }
    num(v);
  }
  void text(std::string_view t) {
    std::memcpy(p, t.data(), t.size());
    p += t.size();
  }
  void append_to(std::string& out) const { out.append(buf, static_cast<size_t>(p - buf)); }
};

// The first two columns.
void names(std::string& out, Tail& n, std::string_view first, std::string_view second) {
  if (first.size() + second.size() <= Tail::kNames) {
    n.text(first);
    *n.p++ = ',';
    n.text(second);
    *n.p++ = ',';
    return;
  }
  out.append(first);
  out.push_back(',');
  out.append(second);
  out.push_back(',');
}

void counters(Tail& n, const ipvs::Stats& st) {
  n.num(st.conns);
  n.num(st.inpkts);
  n.num(st.outpkts);
  n.num(st.inbytes);
  n.num(st.outbytes);
}

// act, bck, pid, iid and sid, the tail that every line shares.
void tail(Tail& n, uint32_t act, uint32_t bck, uint32_t iid, uint32_t sid) {
  n.sgn(act);
  n.sgn(bck);
  n.text("1,");
  n.num(iid);
  n.sgn(sid);
  n.text("\n");
}

void append_missing_server_line(std::string& out, std::string_view director,
                                std::string_view server, bool check, bool sorry, uint32_t iid,
                                uint32_t sid) {
  Tail n;
  names(out, n, director, server);
  n.text(check ? "DOWN,,,,,,,,,," : "no check,,,,,,,,,,");  // status, then mode to bout
  tail(n, sorry ? 0 : 1, sorry ? 1 : 0, iid, sid);
  n.append_to(out);
}

void append_director_summary_line(std::string& out, const DirectorState& s) {
  Tail n;
  names(out, n, s.director_name, "DIRECTOR");
  n.text(s.any_server_up ? "UP,,," : "DOWN,,,");  // status, mode, weight
  n.num(s.active_conns_sum);
  n.num(s.inactive_conns_sum);
  counters(n, s.service_entry->stats);
  tail(n, s.active_count, s.backup_count, s.director_number, 0);
  n.append_to(out);
}

void append_missing_director_line(std::string& out, std::string_view director, uint32_t iid) {
  Tail n;
  names(out, n, director, "DIRECTOR");
  n.text("DOWN,,,,,,,,,,,,1,");
  n.num(iid);
  n.text("0,\n");
  n.append_to(out);
}

// Ends the block and clears it for the next, keeping the memory of its name
// and of its list of real servers.
void close_block(DirectorState& s, std::string& out) {
  if (s.service_entry)
    append_director_summary_line(out, s);
  else
    append_missing_director_line(out, s.director_name, s.director_number);
  s.open = false;
  s.director_name.clear();
  s.key = ipvs::ServiceKey{};
  s.service_entry.reset();
  s.dests_asked = false;
  s.dests.entries.clear();
  s.dests.slots.clear();
  s.server_number = 0;
  s.any_server_up = false;
  s.active_count = s.backup_count = 0;
  s.active_conns_sum = s.inactive_conns_sum = 0;
}

void director_line(DirectorState& s, ipvs::Session& ks, const Tokens& t, std::string& out) {
  if (s.open) close_block(s, out);
  s.open = true;
  ++s.director_number;
  s.director_name.assign(t.at(2));
  const ipvs::Endpoint ep = ipvs::parse_endpoint(t.has(3) ? std::optional(t.at(3)) : std::nullopt);
  s.key = ipvs::ServiceKey{t.at(4) == "UDP", ep, s.director_number};
  s.service_entry = ipvs::get_service(ks, s.key);
  s.server_number = 0;
}

void server_line(DirectorState& s, ipvs::Session& ks, const Tokens& t, std::string& out) {
  const ServerFlags f = server_flags(t);
  if (!s.service_entry) return;
  const ipvs::Endpoint ep = ipvs::parse_endpoint(t.has(3) ? std::optional(t.at(3)) : std::nullopt);
  ++s.server_number;
  if (!s.dests_asked) {
    ipvs::get_dests(ks, s.key, s.dests);
    s.dests_asked = true;
  }
  const ipvs::Dest* dest = ipvs::find_dest_entry(s.dests, ep);
  if (dest) {
    append_found_server_line(out, s.director_name, t.at(2), f.check, f.sorry, *dest,
                             s.director_number, s.server_number);
    ++(f.sorry ? s.backup_count : s.active_count);
    s.active_conns_sum += dest->activeconns;
    s.inactive_conns_sum += dest->inactconns;
    s.any_server_up = true;
  } else {
    if (f.sorry) ++s.backup_count;
    append_missing_server_line(out, s.director_name, t.at(2), f.check, f.sorry, s.director_number,
                               s.server_number);
  }
}

}  // namespace

std::string found_server_line(std::string_view director, std::string_view server, bool check,
                              bool sorry, const ipvs::Dest& d, uint32_t iid, uint32_t sid) {
  std::string out;
  append_found_server_line(out, director, server, check, sorry, d, iid, sid);
  return out;
}

void append_found_server_line(std::string& out, std::string_view director, std::string_view server,
                              bool check, bool sorry, const ipvs::Dest& d, uint32_t iid,
                              uint32_t sid) {
  Tail n;
  names(out, n, director, server);
  n.text(check ? "UP,," : "no check,,");  // status, mode
  n.sgn(static_cast<uint32_t>(d.weight));
  n.num(d.activeconns);
  n.num(d.inactconns);
  counters(n, d.stats);
  tail(n, sorry ? 0 : 1, sorry ? 1 : 0, iid, sid);
  n.append_to(out);
}

std::string missing_server_line(std::string_view director, std::string_view server, bool check,
                                bool sorry, uint32_t iid, uint32_t sid) {
  std::string out;
  append_missing_server_line(out, director, server, check, sorry, iid, sid);
  return out;
}

std::string director_summary_line(const DirectorState& s) {
  std::string out;
  append_director_summary_line(out, s);
  return out;
}

std::string missing_director_line(std::string_view director, uint32_t iid) {
  std::string out;
  append_missing_director_line(out, director, iid);
  return out;
}

void report_line(DirectorState& st, ipvs::Session& s, std::string_view line, std::string& out) {
  const Tokens t = split_line(line);
  switch (line_kind(t)) {
    case LineKind::kDirector:
      director_line(st, s, t, out);
      break;
    case LineKind::kServer:
      server_line(st, s, t, out);
      break;
    case LineKind::kOther:
      break;
  }
}

void report_end(DirectorState& st, std::string& out) {
  if (st.open) close_block(st, out);
}

int report_stream(FILE* in, ipvs::Session& s, FILE* out) {
  std::fwrite(kHeader.data(), 1, kHeader.size(), out);
  DirectorState st;
  LineReader reader(in);
  // The report's lines gather here and go out in large writes, and before
  // any read that may wait: lines that come one by one are answered as
  // they come.
  struct Pending {
    std::string printed;
    FILE* out;
  } pending{{}, out};
  std::string& printed = pending.printed;
  printed.reserve(kOutputBatch + 2 * kMaxLineBytes + 1024);
  reader.ctx = &pending;
  reader.before_read = [](void* ctx) {
    auto* p = static_cast<Pending*>(ctx);
    std::fwrite(p->printed.data(), 1, p->printed.size(), p->out);
    p->printed.clear();
  };
  std::string_view line;
  ReadResult r;
  while ((r = next_line(reader, &line)) == ReadResult::kLine) {
    report_line(st, s, line_content(line), printed);
    if (printed.size() >= kOutputBatch) {
      std::fwrite(printed.data(), 1, printed.size(), out);
      printed.clear();
    }
  }
  // A file not read to its end gets no closing line: the report stops at
  // the last line read whole.
  if (r == ReadResult::kEnd) report_end(st, printed);
  std::fwrite(printed.data(), 1, printed.size(), out);
  return r == ReadResult::kEnd ? 0 : kExitFileNotRead;
}

std::string report_text(std::string_view text, ipvs::Session& s) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buf, &size);
  if (out == nullptr) return {};
  std::string copy(text);
  char empty = 0;
  FILE* in = fmemopen(copy.empty() ? &empty : copy.data(), copy.size(), "r");
  if (in != nullptr) {
    report_stream(in, s, out);
    std::fclose(in);
  }
  std::fclose(out);
  std::string result(buf, size);
  std::free(buf);
  return result;
}

int run(int argc, const char* const* argv, const ipvs::Channel& ch, FILE* out) {
  if (argc < 2) return 0;
  // Opened for writing too, as the appliance does, although only read.
  FILE* in = std::fopen(argv[1], "r+");
  if (!in) return 1;
  ipvs::Session s = ipvs::open_session(ch);
  const int status = report_stream(in, s, out);
  std::fclose(in);
  return status;
}

}  // namespace ipvs_stats
