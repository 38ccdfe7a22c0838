#include "ipvs-stats/ipvs_query.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/number.h"

namespace ipvs {

namespace {

int socket_get(void* ctx, int option, void* buf, socklen_t* len) {
  return getsockopt(*static_cast<const int*>(ctx), IPPROTO_IP, option, buf, len);
}

template <typename Head>
void write_key(Head& head, const ServiceKey& key) {
  head.protocol = key.udp ? kProtoUdp : kProtoTcp;
  if (key.addr != 0) {
    head.addr = key.addr;
    head.port = key.port;
  } else {
    head.fwmark = key.fwmark;
  }
}

uint64_t slot_key(uint32_t addr, uint16_t port) { return uint64_t{addr} << 16 | port; }

}  // namespace

UniqueFd open_socket() { return UniqueFd(socket(AF_INET, SOCK_RAW, IPPROTO_RAW)); }

Channel socket_channel(const int* fd) {
  // The context is only read through; the cast drops const for the generic slot.
  return Channel{socket_get, const_cast<int*>(fd)};
}

Endpoint parse_endpoint(std::optional<std::string_view> text) {
  Endpoint ep;
  if (!text) return ep;
  size_t colon = text->find(':');
  std::string host(text->substr(0, colon));
  if (colon != std::string_view::npos) {
    std::string port(text->substr(colon + 1));
    ep.port = htons(static_cast<uint16_t>(common::read_i32(port.c_str())));
  }
  ep.addr = inet_addr(host.c_str());
  return ep;
}

std::optional<ServiceEntry> get_service(const Channel& ch, const ServiceKey& key) {
  ServiceEntry entry{};
  write_key(entry, key);
  socklen_t len = sizeof entry;
  if (ch.get(ch.ctx, kGetService, &entry, &len) != 0) return std::nullopt;
  return entry;
}

DestList get_dests(const Channel& ch, uint32_t count, const ServiceKey& key) {
  DestList list;
  // The count comes from the kernel: make sure the length neither wraps nor
  // leaves the range of the kernel's int.
  constexpr size_t kMaxCount = (INT_MAX - sizeof(GetDestsHead)) / sizeof(DestEntry);
  if (count > kMaxCount) return list;
  const size_t size = sizeof(GetDestsHead) + sizeof(DestEntry) * size_t{count};
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[size]());
  if (!buf) return list;

  GetDestsHead head{};
  write_key(head, key);
  head.num_dests = count;
  std::memcpy(buf.get(), &head, sizeof head);
  socklen_t len = static_cast<socklen_t>(size);
  if (ch.get(ch.ctx, kGetDests, buf.get(), &len) != 0) return list;

  // The kernel does not write the count back, and never gets more room than
  // was sent: take no more than that.
  std::memcpy(&head, buf.get(), sizeof head);
  const uint32_t n = head.num_dests < count ? head.num_dests : count;
  list.entries.resize(n);
  if (n != 0) std::memcpy(list.entries.data(), buf.get() + sizeof head, sizeof(DestEntry) * n);
  buf.reset();

  list.index.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    const DestEntry& e = list.entries[i];
    if (e.addr != 0) list.index.push_back({slot_key(e.addr, e.port), i});
  }
  // By place too, so that of equal entries the kernel's first is found first.
  std::sort(list.index.begin(), list.index.end(),
            [](const DestList::Slot& a, const DestList::Slot& b) {
              return a.key != b.key ? a.key < b.key : a.pos < b.pos;
            });
  return list;
}

std::optional<DestEntry> find_dest(const DestList& list, Endpoint server) {
  const uint64_t k = slot_key(server.addr, server.port);
  auto it = std::lower_bound(list.index.begin(), list.index.end(), k,
                             [](const DestList::Slot& s, uint64_t v) { return s.key < v; });
  if (it == list.index.end() || it->key != k) return std::nullopt;
  return list.entries[it->pos];
}

}  // namespace ipvs
