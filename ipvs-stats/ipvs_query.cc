#include "ipvs-stats/ipvs_query.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "lineproto/number.h"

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
    ep.port = htons(static_cast<uint16_t>(lineproto::read_i32(port.c_str())));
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

std::optional<DestEntry> find_dest(const Channel& ch, uint32_t count, const ServiceKey& key,
                                   Endpoint server) {
  // The count comes from the kernel: make sure the length neither wraps nor
  // leaves the range of the kernel's int.
  constexpr size_t kMaxCount = (INT_MAX - sizeof(GetDestsHead)) / sizeof(DestEntry);
  if (count > kMaxCount) return std::nullopt;
  const size_t size = sizeof(GetDestsHead) + sizeof(DestEntry) * size_t{count};
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[size]());
  if (!buf) return std::nullopt;

  GetDestsHead head{};
  write_key(head, key);
  head.num_dests = count;
  std::memcpy(buf.get(), &head, sizeof head);
  socklen_t len = static_cast<socklen_t>(size);
  if (ch.get(ch.ctx, kGetDests, buf.get(), &len) != 0) return std::nullopt;

  // The kernel does not write the count back, and never gets more room than
  // was sent: search no further than that.
  std::memcpy(&head, buf.get(), sizeof head);
  const uint32_t n = head.num_dests < count ? head.num_dests : count;
  for (uint32_t i = 0; i < n; ++i) {
    DestEntry entry;
    std::memcpy(&entry, buf.get() + sizeof head + sizeof entry * size_t{i}, sizeof entry);
    if (entry.addr != 0 && entry.addr == server.addr && entry.port == server.port) return entry;
  }
  return std::nullopt;
}

}  // namespace ipvs
