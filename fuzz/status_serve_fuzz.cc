// The status agent's request loop over any byte stream, on a table loaded
// from a fixture listing, with the real prober on fake children and a
// clock that moves on by 7001 ms at every reading, so that status values are
// renewed, read ahead and the tables reloaded while requests go on. The input is the listing, a
// form feed, then the bytes that arrive on standard input. Every answer must be one the protocol
// allows and agree with the listing.
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_cut.h"
#include "fuzz/listing_model.h"
#include "fuzz/mem_file.h"
#include "service-status-agent/agent.h"
#include "service-status-agent/test_fake_children.h"

namespace {

int64_t moving_clock() { return status_agent::fake::now += 7001; }

// A probe ends as the model says, at once.
pid_t model_start(const char* program, std::span<const char* const> args, common::UniqueFd* out,
                  int& pidfd) {
  if (out != nullptr) return status_agent::fake::start(program, args, out, pidfd);  // the lister
  const char* service = args.size() == 3 ? args[2] : nullptr;
  std::string key = args[0];
  if (service != nullptr) key += "/" + std::string(service);
  status_agent::fake::fake_status[key] = fuzz::model_status(args[0], service);
  return status_agent::fake::start(program, args, out, pidfd);
}

// Reads "N." or "N\n"-terminated decimal numbers behind the base.
bool read_numbers(std::string_view oid, std::vector<int64_t>& n) {
  n.clear();
  while (!oid.empty()) {
    if (oid[0] != '.') return false;
    oid.remove_prefix(1);
    size_t len = 0;
    while (len < oid.size() && oid[len] >= '0' && oid[len] <= '9') ++len;
    if (len == 0 || len > 10 || (len > 1 && oid[0] == '0')) return false;  // plain numbers only
    n.push_back(strtoll(std::string(oid.substr(0, len)).c_str(), nullptr, 10));
    oid.remove_prefix(len);
  }
  return true;
}

void check_answers(std::string_view out, const std::vector<fuzz::ModelSection>& model) {
  const std::string_view base = status_agent::kBaseOid;
  auto next_line = [&out](std::string_view& line) {
    const size_t lf = out.find('\n');
    if (lf == std::string_view::npos) abort();
    line = out.substr(0, lf);
    out.remove_prefix(lf + 1);
  };
  std::vector<int64_t> n;
  while (!out.empty()) {
    std::string_view line, type, value;
    next_line(line);
    if (line == "PONG" || line == "NONE" || line == "not-writable") continue;
    if (line.substr(0, base.size()) != base || !read_numbers(line.substr(base.size()), n)) abort();
    next_line(type);
    next_line(value);
    // B.1.1.c.s or B.2.1.c.s.v, always with existing rows.
    if (n.size() < 4 || n[1] != 1 || n[3] < 1 || static_cast<size_t>(n[3]) > model.size()) abort();
    const fuzz::ModelSection& sec = model[static_cast<size_t>(n[3] - 1)];
    std::string want;
    bool text = false;
    if (n[0] == 1 && n.size() == 4) {
      switch (n[2]) {
        case 1:
          want = std::to_string(n[3]);
          break;
        case 2:
          want = sec.name.substr(0, common::cut_length(sec.name));
          text = true;
          break;
        case 3:
          want = std::to_string(fuzz::model_status(sec.name.c_str(), nullptr));
          break;
        default:
          abort();
      }
    } else if (n[0] == 2 && n.size() == 5) {
      if (n[4] < 1 || static_cast<size_t>(n[4]) > sec.services.size()) abort();
      const std::string& svc = sec.services[static_cast<size_t>(n[4] - 1)];
      switch (n[2]) {
        case 1:
          want = std::to_string(n[3]);
          break;
        case 2:
          want = std::to_string(n[4]);
          break;
        case 3:
          want = svc.substr(0, common::cut_length(svc));
          text = true;
          break;
        case 4:
          want = std::to_string(fuzz::model_status(sec.name.c_str(), svc.c_str()));
          break;
        default:
          abort();
      }
    } else {
      abort();
    }
    if (type != (text ? "string" : "integer") || value != want) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* ff = static_cast<const uint8_t*>(memchr(data, '\f', size));
  const size_t listing_size = ff != nullptr ? static_cast<size_t>(ff - data) : 0;
  const uint8_t* requests = ff != nullptr ? ff + 1 : data;
  status_agent::fake::reset();
  std::string& listing = status_agent::fake::listing;
  listing.assign(reinterpret_cast<const char*>(data), listing_size);

  status_agent::Agent a;
  a.prober.children.ops = status_agent::fake::ops();
  a.prober.children.ops.start = model_start;
  a.prober.children.ops.clock = moving_clock;
  const int in = fuzz::bytes_fd(requests, size - static_cast<size_t>(requests - data));
  char* out_buf = nullptr;
  size_t out_size = 0;
  FILE* out = open_memstream(&out_buf, &out_size);
  if (in < 0 || out == nullptr) abort();
  lineproto::LineReader reader;
  reader.fd = in;
  const int status = status_agent::run_agent(a, reader, out);
  close(in);
  fclose(out);
  if (status != 0 && status != 1) abort();
  check_answers(std::string_view(out_buf, out_size), fuzz::model_listing(listing));
  free(out_buf);
  status_agent::free_tables(a.table);
  return 0;
}
