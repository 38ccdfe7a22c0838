#include "ipvs-stats/fake_kernel.h"

#include <arpa/inet.h>

#include <cstring>

namespace fake {

namespace {

template <typename Head>
Service* lookup(Kernel& k, const Head& h) {
  for (Service& s : k.services) {
    if (h.fwmark != 0
            ? s.fwmark == h.fwmark
            : s.fwmark == 0 && s.protocol == h.protocol && s.addr == h.addr && s.port == h.port) {
      return &s;
    }
  }
  return nullptr;
}

}  // namespace

int Kernel::get(void* ctx, int option, void* buf, socklen_t* len) {
  Kernel& k = *static_cast<Kernel*>(ctx);
  if (option == ipvs::kGetService) {
    ipvs::ServiceEntry e;
    if (*len < sizeof e) return -1;
    std::memcpy(&e, buf, sizeof e);
    k.requests.push_back({option, e.protocol, e.addr, e.port, e.fwmark, 0, *len});
    if (k.fail_all || *len != sizeof e) return -1;
    Service* s = lookup(k, e);
    if (!s) return -1;
    e.num_dests = s->reported_count.value_or(static_cast<uint32_t>(s->dests.size()));
    e.stats = s->stats;
    std::memcpy(buf, &e, sizeof e);
    return 0;
  }
  if (option == ipvs::kGetDests) {
    ipvs::GetDestsHead h;
    if (*len < sizeof h) return -1;
    std::memcpy(&h, buf, sizeof h);
    k.requests.push_back({option, h.protocol, h.addr, h.port, h.fwmark, h.num_dests, *len});
    if (k.fail_all || *len != sizeof h + sizeof(ipvs::DestEntry) * size_t{h.num_dests}) return -1;
    Service* s = lookup(k, h);
    if (!s) return -1;
    auto* out = static_cast<unsigned char*>(buf) + sizeof h;
    for (size_t i = 0; i < s->dests.size() && i < h.num_dests; ++i) {
      std::memcpy(out + i * sizeof(ipvs::DestEntry), &s->dests[i], sizeof(ipvs::DestEntry));
    }
    if (k.count_written_back) {
      h.num_dests = *k.count_written_back;
      std::memcpy(buf, &h, sizeof h);
    }
    return 0;
  }
  return -1;
}

uint32_t addr(const char* dotted) { return inet_addr(dotted); }
uint16_t port(uint16_t host_order) { return htons(host_order); }

ipvs::StatsUser stats(uint32_t conns, uint32_t inpkts, uint32_t outpkts, uint64_t inbytes,
                      uint64_t outbytes) {
  ipvs::StatsUser st{};
  st.conns = conns;
  st.inpkts = inpkts;
  st.outpkts = outpkts;
  st.inbytes = inbytes;
  st.outbytes = outbytes;
  return st;
}

ipvs::DestEntry dest(const char* dotted, uint16_t host_port, int32_t weight, uint32_t active,
                     uint32_t inact, const ipvs::StatsUser& st) {
  ipvs::DestEntry d{};
  d.addr = addr(dotted);
  d.port = port(host_port);
  d.weight = weight;
  d.activeconns = active;
  d.inactconns = inact;
  d.stats = st;
  return d;
}

}  // namespace fake
