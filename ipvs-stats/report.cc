#include "ipvs-stats/report.h"

#include <charconv>
#include <cstdlib>

#include "ipvs-stats/director_file.h"

namespace ipvs_stats {

namespace {

// The numeric fields of a line, each with its comma, gathered on the stack
// and appended to the line at once.
struct Nums {
  char buf[352];  // room for every number of a line at its widest
  char* p = buf;

  template <typename N>
  void num(N v) {
    p = std::to_chars(p, buf + sizeof buf, v).ptr;
    *p++ = ',';
  }
  // The signed columns print the wrapped count as printf's %d would.
  void sgn(uint32_t v) { num(static_cast<int32_t>(v)); }
  void append_to(std::string& out) const { out.append(buf, static_cast<size_t>(p - buf)); }
};

void field(std::string& out, std::string_view text) {
  out += text;
  out += ',';
}

void counters(Nums& n, const ipvs::Stats& st) {
  n.num(st.conns);
  n.num(st.inpkts);
  n.num(st.outpkts);
  n.num(st.inbytes);
  n.num(st.outbytes);
}

// act, bck, pid, iid and sid, the tail that every line shares.
void tail(Nums& n, uint32_t act, uint32_t bck, uint32_t iid, uint32_t sid) {
  n.sgn(act);
  n.sgn(bck);
  *n.p++ = '1';
  *n.p++ = ',';
  n.num(iid);
  n.sgn(sid);
  *n.p++ = '\n';
}

void close_block(DirectorState& s, std::string& out) {
  out += s.service_entry ? director_summary_line(s)
                         : missing_director_line(s.director_name, s.director_number);
  const uint32_t number = s.director_number;
  s = DirectorState{};
  s.director_number = number;
}

void director_line(DirectorState& s, ipvs::Session& ks, const Tokens& t, std::string& out) {
  if (s.open) close_block(s, out);
  s.open = true;
  ++s.director_number;
  s.director_name = t.at(2);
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
  if (!s.dests) s.dests = ipvs::get_dests(ks, s.key);
  auto dest = ipvs::find_dest(*s.dests, ep);
  if (dest) {
    append_found_server_line(out, s.director_name, t.at(2), f.check, f.sorry, *dest,
                             s.director_number, s.server_number);
    ++(f.sorry ? s.backup_count : s.active_count);
    s.active_conns_sum += dest->activeconns;
    s.inactive_conns_sum += dest->inactconns;
    s.any_server_up = true;
  } else {
    if (f.sorry) ++s.backup_count;
    out += missing_server_line(s.director_name, t.at(2), f.check, f.sorry, s.director_number,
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
  field(out, director);
  field(out, server);
  field(out, check ? "UP" : "no check");
  out += ',';  // mode
  Nums n;
  n.num(d.weight);
  n.num(d.activeconns);
  n.num(d.inactconns);
  counters(n, d.stats);
  tail(n, sorry ? 0 : 1, sorry ? 1 : 0, iid, sid);
  n.append_to(out);
}

std::string missing_server_line(std::string_view director, std::string_view server, bool check,
                                bool sorry, uint32_t iid, uint32_t sid) {
  std::string out;
  field(out, director);
  field(out, server);
  field(out, check ? "DOWN" : "no check");
  out += ",,,,,,,,,";  // mode to bout
  Nums n;
  tail(n, sorry ? 0 : 1, sorry ? 1 : 0, iid, sid);
  n.append_to(out);
  return out;
}

std::string director_summary_line(const DirectorState& s) {
  std::string out;
  field(out, s.director_name);
  field(out, "DIRECTOR");
  field(out, s.any_server_up ? "UP" : "DOWN");
  out += ",,";  // mode, weight
  Nums n;
  n.num(s.active_conns_sum);
  n.num(s.inactive_conns_sum);
  counters(n, s.service_entry->stats);
  tail(n, s.active_count, s.backup_count, s.director_number, 0);
  n.append_to(out);
  return out;
}

std::string missing_director_line(std::string_view director, uint32_t iid) {
  std::string out;
  field(out, director);
  out += "DIRECTOR,DOWN,,,,,,,,,,,,1,";
  Nums n;
  n.num(iid);
  n.append_to(out);
  out += "0,\n";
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

void report_stream(FILE* in, ipvs::Session& s, FILE* out) {
  std::fwrite(kHeader.data(), 1, kHeader.size(), out);
  DirectorState st;
  std::string printed;
  char* buf = nullptr;  // getline's buffer, grown as needed, lives for the run
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&buf, &cap, in)) >= 0) {
    printed.clear();
    report_line(st, s, line_content(std::string_view(buf, static_cast<size_t>(n))), printed);
    std::fwrite(printed.data(), 1, printed.size(), out);
  }
  printed.clear();
  report_end(st, printed);
  std::fwrite(printed.data(), 1, printed.size(), out);
  std::free(buf);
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
  report_stream(in, s, out);
  std::fclose(in);
  return 0;
}

}  // namespace ipvs_stats
