#include "ipvs-stats/ipvs_query.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/number.h"
#include "ipvs-stats/netlink_attrs.h"

namespace ipvs {

namespace {

// The kernel never waits on us, so a silent socket means a lost answer.
constexpr time_t kWaitSeconds = 5;
// Larger than any dump datagram the kernel makes (it caps them at 32 KiB).
constexpr size_t kRecvSize = 65536;
constexpr size_t kRequestSize = 256;

int socket_send(void* ctx, const void* req, size_t len) {
  mnl_socket* nl = static_cast<Socket*>(ctx)->nl;
  if (nl == nullptr || mnl_socket_sendto(nl, req, len) != static_cast<ssize_t>(len)) return -1;
  return 0;
}

ssize_t socket_recv(void* ctx, void* buf, size_t size) {
  mnl_socket* nl = static_cast<Socket*>(ctx)->nl;
  if (nl == nullptr) return -1;
  return mnl_socket_recvfrom(nl, buf, size);
}

// A request of `type` with a generic netlink header for `cmd`.
nlmsghdr* start_request(char* buf, uint16_t type, uint8_t cmd, uint16_t flags, uint32_t seq) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  nlh->nlmsg_seq = seq;
  auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  g->cmd = cmd;
  g->version = IPVS_GENL_VERSION;
  return nlh;
}

// Sends `nlh`, then runs `cb` over each datagram of the answer as it comes,
// until libmnl says the answer ended: the callback's MNL_CB_STOP after a
// single answer, NLMSG_DONE or an error message for a dump. Each receive
// waits at most kWaitSeconds. Returns -1 on failure or an error answer.
int ask(Session& s, const nlmsghdr* nlh, mnl_cb_t cb, void* data) {
  if (s.ch.send(s.ch.ctx, nlh, nlh->nlmsg_len) != 0) return -1;
  const auto buf = std::make_unique_for_overwrite<char[]>(kRecvSize);
  for (;;) {
    const ssize_t n = s.ch.recv(s.ch.ctx, buf.get(), kRecvSize);
    if (n <= 0) return -1;
    const int ret =
        mnl_cb_run(buf.get(), static_cast<size_t>(n), nlh->nlmsg_seq, s.ch.portid, cb, data);
    // The rest of an earlier answer that came too late: not ours, passed over.
    if (ret == MNL_CB_ERROR && errno == EPROTO) continue;
    if (ret <= MNL_CB_STOP) return ret;
  }
}

// The 64-bit statistics where the kernel sends them, else the old ones.
bool read_stats(const nlattr* stats64, const nlattr* stats, Stats* out) {
  const bool wide = stats64 != nullptr;
  Attrs<IPVS_STATS_ATTR_OUTBYTES + 1> t(wide ? kStats64Rules : kStats32Rules);
  const nlattr* nest = wide ? stats64 : stats;
  if (nest == nullptr || !t.nested(nest)) return false;
  out->conns = counter(t, IPVS_STATS_ATTR_CONNS);
  out->inpkts = counter(t, IPVS_STATS_ATTR_INPKTS);
  out->outpkts = counter(t, IPVS_STATS_ATTR_OUTPKTS);
  out->inbytes = counter(t, IPVS_STATS_ATTR_INBYTES);
  out->outbytes = counter(t, IPVS_STATS_ATTR_OUTBYTES);
  return true;
}

uint16_t get_u16(const nlattr* a, uint16_t otherwise) {
  return a != nullptr ? mnl_attr_get_u16(a) : otherwise;
}

uint32_t get_u32(const nlattr* a) { return a != nullptr ? mnl_attr_get_u32(a) : 0; }

void put_service_key(nlmsghdr* nlh, const ServiceKey& key) {
  nlattr* nest = mnl_attr_nest_start(nlh, IPVS_CMD_ATTR_SERVICE);
  mnl_attr_put_u16(nlh, IPVS_SVC_ATTR_AF, key.vip.family);
  if (key.vip.unspecified()) {
    mnl_attr_put_u32(nlh, IPVS_SVC_ATTR_FWMARK, key.fwmark);
  } else {
    mnl_attr_put_u16(nlh, IPVS_SVC_ATTR_PROTOCOL, key.udp ? IPPROTO_UDP : IPPROTO_TCP);
    mnl_attr_put(nlh, IPVS_SVC_ATTR_ADDR, kAddrLen, key.vip.addr.data());
    mnl_attr_put_u16(nlh, IPVS_SVC_ATTR_PORT, key.vip.port);
  }
  mnl_attr_nest_end(nlh, nest);
}

// The answers to single requests end with their one message.
int family_answer(const nlmsghdr* nlh, void* data) {
  Attrs t(kFamilyRules);
  if (t.top(nlh)) *static_cast<uint16_t*>(data) = get_u16(t.at[CTRL_ATTR_FAMILY_ID], 0);
  return MNL_CB_STOP;
}

int service_answer(const nlmsghdr* nlh, void* data) {
  auto* out = static_cast<std::optional<Service>*>(data);
  Attrs top(kCmdRules);
  Attrs svc(kServiceRules);
  Service s;
  if (top.top(nlh) && top.at[IPVS_CMD_ATTR_SERVICE] != nullptr &&
      svc.nested(top.at[IPVS_CMD_ATTR_SERVICE]) &&
      read_stats(svc.at[IPVS_SVC_ATTR_STATS64], svc.at[IPVS_SVC_ATTR_STATS], &s.stats)) {
    *out = s;
  }
  return MNL_CB_STOP;
}

// The index's key: integers, so that a comparison is a few instructions
// however long the address.
DestList::Slot slot(const Endpoint& e, uint32_t pos) {
  DestList::Slot k{0, 0, uint32_t{e.family} << 16 | e.port, pos};
  std::memcpy(&k.hi, e.addr.data(), sizeof k.hi);
  std::memcpy(&k.lo, e.addr.data() + sizeof k.hi, sizeof k.lo);
  return k;
}

bool less_key(const DestList::Slot& a, const DestList::Slot& b) {
  if (a.hi != b.hi) return a.hi < b.hi;
  if (a.lo != b.lo) return a.lo < b.lo;
  return a.family_port < b.family_port;
}

struct DestDump {
  uint16_t service_family;
  DestList* list;
};

// A real server whose attributes break their table, or that lacks its
// address or counters, is passed over; the dump goes on to its end.
int dest_answer(const nlmsghdr* nlh, void* data) {
  auto* dump = static_cast<DestDump*>(data);
  Attrs top(kCmdRules);
  Attrs t(kDestRules);
  if (!top.top(nlh) || top.at[IPVS_CMD_ATTR_DEST] == nullptr ||
      !t.nested(top.at[IPVS_CMD_ATTR_DEST]))
    return MNL_CB_OK;
  const nlattr* a = t.at[IPVS_DEST_ATTR_ADDR];
  if (a == nullptr) return MNL_CB_OK;
  Dest d;
  d.ep.family = get_u16(t.at[IPVS_DEST_ATTR_ADDR_FAMILY], dump->service_family);
  std::memcpy(d.ep.addr.data(), mnl_attr_get_payload(a), d.ep.family == AF_INET ? 4 : kAddrLen);
  d.ep.port = get_u16(t.at[IPVS_DEST_ATTR_PORT], 0);
  d.weight = static_cast<int32_t>(get_u32(t.at[IPVS_DEST_ATTR_WEIGHT]));
  d.activeconns = get_u32(t.at[IPVS_DEST_ATTR_ACTIVE_CONNS]);
  d.inactconns = get_u32(t.at[IPVS_DEST_ATTR_INACT_CONNS]);
  if (!read_stats(t.at[IPVS_DEST_ATTR_STATS64], t.at[IPVS_DEST_ATTR_STATS], &d.stats))
    return MNL_CB_OK;
  dump->list->entries.push_back(d);
  return MNL_CB_OK;
}

}  // namespace

Socket::~Socket() {
  if (nl != nullptr) mnl_socket_close(nl);
}

void open_socket(Socket& s) {
  mnl_socket* nl = mnl_socket_open(NETLINK_GENERIC);
  if (nl == nullptr) return;
  const timeval limit{kWaitSeconds, 0};
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) != 0 ||
      setsockopt(mnl_socket_get_fd(nl), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    mnl_socket_close(nl);
    return;
  }
  s.nl = nl;
  s.portid = mnl_socket_get_portid(nl);
}

Channel socket_channel(Socket* s) { return Channel{socket_send, socket_recv, s, s->portid}; }

Session open_session(const Channel& ch) {
  Session s{ch};
  char buf[kRequestSize];
  nlmsghdr* nlh = start_request(buf, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0, ++s.seq);
  mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, IPVS_GENL_NAME);
  uint16_t family = 0;
  if (ask(s, nlh, family_answer, &family) >= 0) s.family = family;
  return s;
}

Endpoint parse_endpoint(std::optional<std::string_view> text) {
  Endpoint ep;
  ep.family = AF_INET;
  if (!text) return ep;
  if (text->starts_with('[')) {
    const size_t close = text->find(']');
    if (close == std::string_view::npos) return Endpoint{};
    const std::string host(text->substr(1, close - 1));
    const std::string_view rest = text->substr(close + 1);
    in6_addr a6;
    if ((!rest.empty() && rest.front() != ':') || inet_pton(AF_INET6, host.c_str(), &a6) != 1)
      return Endpoint{};
    ep.family = AF_INET6;
    std::memcpy(ep.addr.data(), &a6, sizeof a6);
    if (!rest.empty()) {
      ep.port = htons(static_cast<uint16_t>(common::read_i32(std::string(rest.substr(1)).c_str())));
    }
    return ep;
  }
  const size_t colon = text->find(':');
  const std::string host(text->substr(0, colon));
  if (colon != std::string_view::npos) {
    std::string port(text->substr(colon + 1));
    ep.port = htons(static_cast<uint16_t>(common::read_i32(port.c_str())));
  }
  const in_addr_t a4 = inet_addr(host.c_str());
  std::memcpy(ep.addr.data(), &a4, sizeof a4);
  return ep;
}

std::optional<Service> get_service(Session& s, const ServiceKey& key) {
  if (s.family == 0 || key.vip.family == 0) return std::nullopt;
  char buf[kRequestSize];
  nlmsghdr* nlh = start_request(buf, s.family, IPVS_CMD_GET_SERVICE, 0, ++s.seq);
  put_service_key(nlh, key);
  std::optional<Service> out;
  if (ask(s, nlh, service_answer, &out) < 0) return std::nullopt;
  return out;
}

DestList get_dests(Session& s, const ServiceKey& key) {
  DestList list;
  if (s.family == 0 || key.vip.family == 0) return list;
  char buf[kRequestSize];
  nlmsghdr* nlh = start_request(buf, s.family, IPVS_CMD_GET_DEST, NLM_F_DUMP, ++s.seq);
  put_service_key(nlh, key);
  DestDump dump{key.vip.family, &list};
  if (ask(s, nlh, dest_answer, &dump) < 0) return DestList{};

  list.index.reserve(list.entries.size());
  for (uint32_t i = 0; i < list.entries.size(); ++i)
    list.index.push_back(slot(list.entries[i].ep, i));
  // By place too, so that of equal entries the kernel's first is found first.
  std::sort(list.index.begin(), list.index.end(),
            [](const DestList::Slot& a, const DestList::Slot& b) {
              return less_key(a, b) || (!less_key(b, a) && a.pos < b.pos);
            });
  return list;
}

std::optional<Dest> find_dest(const DestList& list, const Endpoint& server) {
  const DestList::Slot k = slot(server, 0);
  auto it = std::lower_bound(list.index.begin(), list.index.end(), k, less_key);
  if (it == list.index.end() || less_key(k, *it)) return std::nullopt;
  return list.entries[it->pos];
}

}  // namespace ipvs
