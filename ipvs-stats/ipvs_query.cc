#include "ipvs-stats/ipvs_query.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>

#include "common/number.h"
#include "ipvs-stats/netlink_attrs.h"

namespace ipvs {

namespace {

// The kernel never waits on us, so a silent socket means a lost answer.
constexpr time_t kWaitSeconds = 5;
// Larger than any dump datagram the kernel makes (it caps them at 32 KiB).
constexpr size_t kRecvSize = 65536;
constexpr size_t kRequestSize = 256;

int socket_exchange(void* ctx, const void* req, size_t len, bool dump, std::string* reply) {
  auto* nl = static_cast<mnl_socket*>(static_cast<Socket*>(ctx)->nl);
  if (nl == nullptr) return -1;
  if (mnl_socket_sendto(nl, req, len) != static_cast<ssize_t>(len)) return -1;
  const uint32_t seq = static_cast<const nlmsghdr*>(req)->nlmsg_seq;
  std::string buf(kRecvSize, '\0');
  // Each receive waits at most kWaitSeconds, and every answer ends: one
  // datagram, or a dump's last one with NLMSG_DONE or an error.
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
    if (n <= 0) return -1;
    int rest = static_cast<int>(n);
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(buf.data());
    if (!mnl_nlmsg_ok(nlh, rest)) return -1;
    // Left over from an earlier request whose answer came too late.
    if (nlh->nlmsg_seq != seq) continue;
    reply->append(buf.data(), static_cast<size_t>(n));
    if (!dump) return 0;
    for (; mnl_nlmsg_ok(nlh, rest); nlh = mnl_nlmsg_next(nlh, &rest)) {
      if (nlh->nlmsg_type == NLMSG_DONE || nlh->nlmsg_type == NLMSG_ERROR) return 0;
    }
  }
}

// A request of `type` with a generic netlink header for `cmd`.
nlmsghdr* start_request(char* buf, uint16_t type, uint8_t cmd, uint16_t flags, uint32_t seq) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  nlh->nlmsg_seq = seq;
  auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  g->cmd = cmd;
  g->version = kGenlVersion;
  return nlh;
}

// Sends `nlh` and runs `cb` over each message of the answer. Returns
// mnl_cb_run's result: -1 on failure or an error answer.
int ask(Session& s, const nlmsghdr* nlh, bool dump, mnl_cb_t cb, void* data) {
  std::string reply;
  if (s.ch.exchange(s.ch.ctx, nlh, nlh->nlmsg_len, dump, &reply) != 0) return -1;
  return mnl_cb_run(reply.data(), reply.size(), nlh->nlmsg_seq, 0, cb, data);
}

bool read_u16(const nlattr* a, uint16_t* v) {
  if (a == nullptr || mnl_attr_get_payload_len(a) < sizeof *v) return false;
  std::memcpy(v, mnl_attr_get_payload(a), sizeof *v);
  return true;
}

bool read_u32(const nlattr* a, uint32_t* v) {
  if (a == nullptr || mnl_attr_get_payload_len(a) < sizeof *v) return false;
  std::memcpy(v, mnl_attr_get_payload(a), sizeof *v);
  return true;
}

// A counter of either width: 32-bit in the old statistics, 64 in the new.
uint64_t read_counter(const nlattr* a) {
  if (a == nullptr) return 0;
  if (mnl_attr_get_payload_len(a) == sizeof(uint64_t)) return mnl_attr_get_u64(a);
  uint32_t v = 0;
  read_u32(a, &v);
  return v;
}

// The 64-bit statistics where the kernel sends them, else the 32-bit ones.
bool read_stats(const nlattr* stats64, const nlattr* stats, Stats* out) {
  Attrs<kStatsAttrOutbytes + 1> t;
  const nlattr* nest = stats64 != nullptr ? stats64 : stats;
  if (nest == nullptr || !t.nested(nest)) return false;
  out->conns = read_counter(t.at[kStatsAttrConns]);
  out->inpkts = read_counter(t.at[kStatsAttrInpkts]);
  out->outpkts = read_counter(t.at[kStatsAttrOutpkts]);
  out->inbytes = read_counter(t.at[kStatsAttrInbytes]);
  out->outbytes = read_counter(t.at[kStatsAttrOutbytes]);
  return true;
}

void put_service_key(nlmsghdr* nlh, const ServiceKey& key) {
  nlattr* nest = mnl_attr_nest_start(nlh, kCmdAttrService);
  mnl_attr_put_u16(nlh, kSvcAttrAf, key.vip.family);
  if (key.vip.unspecified()) {
    mnl_attr_put_u32(nlh, kSvcAttrFwmark, key.fwmark);
  } else {
    mnl_attr_put_u16(nlh, kSvcAttrProtocol, key.udp ? kProtoUdp : kProtoTcp);
    mnl_attr_put(nlh, kSvcAttrAddr, kAddrLen, key.vip.addr.data());
    mnl_attr_put_u16(nlh, kSvcAttrPort, key.vip.port);
  }
  mnl_attr_nest_end(nlh, nest);
}

int family_answer(const nlmsghdr* nlh, void* data) {
  Attrs<CTRL_ATTR_FAMILY_ID + 1> t;
  if (t.top(nlh)) read_u16(t.at[CTRL_ATTR_FAMILY_ID], static_cast<uint16_t*>(data));
  return MNL_CB_OK;
}

int service_answer(const nlmsghdr* nlh, void* data) {
  auto* out = static_cast<std::optional<Service>*>(data);
  Attrs<kCmdAttrService + 1> top;
  Attrs<kSvcAttrStats64 + 1> svc;
  Service s;
  if (top.top(nlh) && top.at[kCmdAttrService] != nullptr && svc.nested(top.at[kCmdAttrService]) &&
      read_stats(svc.at[kSvcAttrStats64], svc.at[kSvcAttrStats], &s.stats)) {
    *out = s;
  }
  return MNL_CB_OK;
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

int dest_answer(const nlmsghdr* nlh, void* data) {
  auto* dump = static_cast<DestDump*>(data);
  Attrs<kCmdAttrDest + 1> top;
  Attrs<kDestAttrStats64 + 1> t;
  if (!top.top(nlh) || top.at[kCmdAttrDest] == nullptr || !t.nested(top.at[kCmdAttrDest]))
    return MNL_CB_OK;
  Dest d;
  d.ep.family = dump->service_family;
  read_u16(t.at[kDestAttrAddrFamily], &d.ep.family);
  const nlattr* a = t.at[kDestAttrAddr];
  if (a == nullptr) return MNL_CB_OK;
  const size_t len = d.ep.family == AF_INET ? 4 : kAddrLen;
  std::memcpy(d.ep.addr.data(), mnl_attr_get_payload(a),
              std::min<size_t>(len, mnl_attr_get_payload_len(a)));
  read_u16(t.at[kDestAttrPort], &d.ep.port);
  uint32_t weight = 0;
  read_u32(t.at[kDestAttrWeight], &weight);
  d.weight = static_cast<int32_t>(weight);
  read_u32(t.at[kDestAttrActiveConns], &d.activeconns);
  read_u32(t.at[kDestAttrInactConns], &d.inactconns);
  read_stats(t.at[kDestAttrStats64], t.at[kDestAttrStats], &d.stats);
  dump->list->entries.push_back(d);
  return MNL_CB_OK;
}

}  // namespace

Socket::~Socket() {
  if (nl != nullptr) mnl_socket_close(static_cast<mnl_socket*>(nl));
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

Channel socket_channel(Socket* s) { return Channel{socket_exchange, s}; }

Session open_session(const Channel& ch) {
  Session s{ch};
  char buf[kRequestSize];
  nlmsghdr* nlh = start_request(buf, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0, ++s.seq);
  mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, kGenlName);
  uint16_t family = 0;
  if (ask(s, nlh, false, family_answer, &family) >= 0) s.family = family;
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
  nlmsghdr* nlh = start_request(buf, s.family, kCmdGetService, 0, ++s.seq);
  put_service_key(nlh, key);
  std::optional<Service> out;
  if (ask(s, nlh, false, service_answer, &out) < 0) return std::nullopt;
  return out;
}

DestList get_dests(Session& s, const ServiceKey& key) {
  DestList list;
  if (s.family == 0 || key.vip.family == 0) return list;
  char buf[kRequestSize];
  nlmsghdr* nlh = start_request(buf, s.family, kCmdGetDest, NLM_F_DUMP, ++s.seq);
  put_service_key(nlh, key);
  DestDump dump{key.vip.family, &list};
  if (ask(s, nlh, true, dest_answer, &dump) < 0) return DestList{};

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
