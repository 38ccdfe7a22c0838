#include "ipvs-stats/ipvs_query.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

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

// An error message: an acknowledgement (error 0) ends the answer, an error
// fails it.
int error_message(const nlmsghdr* nlh, void*) {
  if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) {
    errno = EBADMSG;
    return MNL_CB_ERROR;
  }
  const auto* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
  if (e->error == 0) return MNL_CB_STOP;
  errno = e->error < 0 ? -e->error : e->error;
  return MNL_CB_ERROR;
}

// The end of a dump. A dump that failed partway ends here too, with the
// error in its payload: what came before it is not the whole list.
int done_message(const nlmsghdr* nlh, void*) {
  int error = 0;
  if (mnl_nlmsg_get_payload_len(nlh) >= sizeof error)
    std::memcpy(&error, mnl_nlmsg_get_payload(nlh), sizeof error);
  if (error == 0) return MNL_CB_STOP;
  errno = error < 0 ? -error : error;
  return MNL_CB_ERROR;
}

// libmnl takes the table without const; it only reads it.
mnl_cb_t kControl[NLMSG_MIN_TYPE] = {
    nullptr, nullptr, error_message, done_message, nullptr,
};

// Sends `nlh`, then runs `cb` over each datagram of the answer as it comes,
// until it ends: the callback's MNL_CB_STOP after a single answer,
// NLMSG_DONE or an error message for a dump. Each receive waits at most
// kWaitSeconds. Returns -1 on failure, an error answer or a dump that
// failed partway (its end carries an error, or the kernel marked it
// interrupted); the caller then drops whatever `cb` gathered.
int ask(Session& s, const nlmsghdr* nlh, mnl_cb_t cb, void* data) {
  if (s.ch.send(s.ch.ctx, nlh, nlh->nlmsg_len) != 0) return -1;
  if (!s.buf) s.buf = std::make_unique_for_overwrite<char[]>(kRecvSize);
  char* const buf = s.buf.get();
  for (;;) {
    const ssize_t n = s.ch.recv(s.ch.ctx, buf, kRecvSize);
    if (n <= 0) return -1;
    errno = 0;
    const int ret = mnl_cb_run2(buf, static_cast<size_t>(n), nlh->nlmsg_seq, s.ch.portid, cb, data,
                                kControl, NLMSG_MIN_TYPE);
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

unsigned digit_at(const char* p) { return static_cast<unsigned char>(*p - '0'); }

// A NUL-terminated copy of a token for the C library's readers, on the
// stack unless it is long.
class CText {
 public:
  explicit CText(std::string_view t) {
    if (t.size() < sizeof small_) {
      std::memcpy(small_, t.data(), t.size());
      small_[t.size()] = '\0';
    } else {
      long_.assign(t);
    }
  }
  const char* c_str() const { return long_.empty() ? small_ : long_.c_str(); }

 private:
  char small_[64];
  std::string long_;
};

// "a.b.c.d" or "a.b.c.d:port" in one pass, each part decimal, at most 255
// and without leading zeros, the port plain digits (at most 9): what
// inet_addr and strtol read as written, and all that most files hold. False
// for anything else (octal, hex, fewer parts, a sign, trailing bytes), which
// is left to them.
bool plain_ipv4(std::string_view t, Endpoint& ep) {
  const char* p = t.data();
  const char* const end = p + t.size();
  for (size_t part = 0; part < 4; ++part) {
    if (part > 0 && (p == end || *p++ != '.')) return false;
    if (p == end || digit_at(p) > 9) return false;
    unsigned v = digit_at(p++);
    if (p != end && digit_at(p) <= 9) {
      if (v == 0) return false;  // a leading zero: octal to inet_addr
      v = v * 10 + digit_at(p++);
      if (p != end && digit_at(p) <= 9) {
        v = v * 10 + digit_at(p++);
        if (v > 255 || (p != end && digit_at(p) <= 9)) return false;
      }
    }
    ep.addr[part] = static_cast<unsigned char>(v);
  }
  if (p == end) return true;
  if (*p++ != ':' || p == end || end - p > 9) return false;
  uint32_t port = 0;
  for (; p != end; ++p) {
    if (digit_at(p) > 9) return false;
    port = port * 10 + digit_at(p);
  }
  ep.port = htons(static_cast<uint16_t>(port));
  return true;
}

// The port as strtol reads it, clamped to 32 bits; its low 16 bits in
// network byte order. Plain digits are read here.
uint16_t read_port(std::string_view t) {
  uint32_t v = 0;
  bool plain = !t.empty() && t.size() <= 9;
  for (size_t i = 0; plain && i < t.size(); ++i) {
    plain = digit_at(&t[i]) <= 9;
    v = v * 10 + digit_at(&t[i]);
  }
  if (!plain) v = static_cast<uint32_t>(common::read_i32(CText(t).c_str()));
  return htons(static_cast<uint16_t>(v));
}

// A hex digit's value; 16 for any other byte.
constexpr auto kHex = [] {
  std::array<unsigned char, 256> h{};
  for (auto& v : h) v = 16;
  for (unsigned char c = 0; c < 10; ++c) h['0' + c] = c;
  for (unsigned char c = 0; c < 6; ++c)
    h['a' + c] = h['A' + c] = static_cast<unsigned char>(10 + c);
  return h;
}();

unsigned hex_at(char c) { return kHex[static_cast<unsigned char>(c)]; }

// IPv6 as groups of one to four hex digits, with at most one "::" standing
// for at least one group of zeros: what inet_pton reads so, and what files
// hold. False for anything else (an IPv4 tail, a stray colon), which is left
// to inet_pton.
bool plain_ipv6(std::string_view t, unsigned char* out) {
  uint16_t g[8];
  size_t n = 0;
  size_t gap = 8;  // groups before the "::"; 8: none
  const char* p = t.data();
  const char* const end = p + t.size();
  if (t.starts_with("::")) {
    gap = 0;
    p += 2;
  }
  while (p != end) {
    const char* const start = p;
    unsigned v = 0;
    for (unsigned h; p != end && (h = hex_at(*p)) < 16; ++p) v = v * 16 + h;
    if (p == start || p - start > 4 || n == 8) return false;
    g[n++] = static_cast<uint16_t>(v);
    if (p == end) break;
    if (*p++ != ':' || p == end) return false;
    if (*p == ':') {
      if (gap != 8) return false;
      gap = n;
      ++p;
    }
  }
  if (gap == 8 ? n != 8 : n > 7) return false;
  const size_t zeros = 8 - n;
  for (size_t k = 0, at = 0; k < 8; ++k) {
    const uint16_t v = k >= gap && k < gap + zeros ? 0 : g[at++];
    out[2 * k] = static_cast<unsigned char>(v >> 8);
    out[2 * k + 1] = static_cast<unsigned char>(v);
  }
  return true;
}

uint16_t get_u16(const nlattr* a, uint16_t otherwise) {
  return a != nullptr ? attr_get<uint16_t>(a) : otherwise;
}

uint32_t get_u32(const nlattr* a) { return a != nullptr ? attr_get<uint32_t>(a) : 0; }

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

// The index's hash of an address, its family and port.
size_t dest_hash(const Endpoint& e) {
  uint64_t hi, lo;
  std::memcpy(&hi, e.addr.data(), sizeof hi);
  std::memcpy(&lo, e.addr.data() + sizeof hi, sizeof lo);
  // Addresses of a pool differ in their last bytes, which land in the high
  // bits of `lo`: the mix brings every bit down to the low ones used.
  uint64_t h = hi * 0x9e3779b97f4a7c15u + lo + (uint64_t{e.family} << 16 | e.port);
  h = (h ^ h >> 30) * 0xbf58476d1ce4e5b9u;
  h = (h ^ h >> 27) * 0x94d049bb133111ebu;
  return static_cast<size_t>(h ^ h >> 31);
}

bool same_dest(const Endpoint& a, const Endpoint& b) {
  return a.family == b.family && a.port == b.port &&
         std::memcmp(a.addr.data(), b.addr.data(), kAddrLen) == 0;
}

// Open addressing over `entries`, at most half full; of equal entries only
// the kernel's first goes in.
void build_index(DestList& list) {
  size_t size = 16;
  while (size < 2 * list.entries.size()) size *= 2;
  list.slots.assign(size, 0);
  const size_t mask = size - 1;
  for (uint32_t i = 0; i < list.entries.size(); ++i) {
    const Endpoint& e = list.entries[i].ep;
    size_t at = dest_hash(e) & mask;
    while (list.slots[at] != 0 && !same_dest(list.entries[list.slots[at] - 1].ep, e))
      at = (at + 1) & mask;
    if (list.slots[at] == 0) list.slots[at] = i + 1;
  }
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
  const nlattr* a = t.at[IPVS_DEST_ATTR_ADDR];  // kAddrLen bytes: its rule says so
  if (a == nullptr) return MNL_CB_OK;
  // Read in place at the list's end, dropped again if its counters fail.
  Dest& d = dump->list->entries.emplace_back();
  d.ep.family = get_u16(t.at[IPVS_DEST_ATTR_ADDR_FAMILY], dump->service_family);
  std::memcpy(d.ep.addr.data(), attr_data(a), d.ep.family == AF_INET ? 4 : kAddrLen);
  d.ep.port = get_u16(t.at[IPVS_DEST_ATTR_PORT], 0);
  d.weight = static_cast<int32_t>(get_u32(t.at[IPVS_DEST_ATTR_WEIGHT]));
  d.activeconns = get_u32(t.at[IPVS_DEST_ATTR_ACTIVE_CONNS]);
  d.inactconns = get_u32(t.at[IPVS_DEST_ATTR_INACT_CONNS]);
  if (!read_stats(t.at[IPVS_DEST_ATTR_STATS64], t.at[IPVS_DEST_ATTR_STATS], &d.stats))
    dump->list->entries.pop_back();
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
  Session s;
  s.ch = ch;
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
    const std::string_view rest = text->substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return Endpoint{};
    const std::string_view host = text->substr(1, close - 1);
    if (!plain_ipv6(host, ep.addr.data()) &&
        inet_pton(AF_INET6, CText(host).c_str(), ep.addr.data()) != 1)
      return Endpoint{};
    ep.family = AF_INET6;
    if (!rest.empty()) ep.port = read_port(rest.substr(1));
    return ep;
  }
  if (plain_ipv4(*text, ep)) return ep;
  ep.port = 0;
  const size_t colon = text->find(':');
  if (colon != std::string_view::npos) ep.port = read_port(text->substr(colon + 1));
  const in_addr_t a4 = inet_addr(CText(text->substr(0, colon)).c_str());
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

void get_dests(Session& s, const ServiceKey& key, DestList& list) {
  list.entries.clear();
  list.slots.clear();
  if (s.family == 0 || key.vip.family == 0) return;
  char buf[kRequestSize];
  nlmsghdr* nlh = start_request(buf, s.family, IPVS_CMD_GET_DEST, NLM_F_DUMP, ++s.seq);
  put_service_key(nlh, key);
  DestDump dump{key.vip.family, &list};
  if (ask(s, nlh, dest_answer, &dump) < 0) {
    list.entries.clear();
    return;
  }
  build_index(list);
}

DestList get_dests(Session& s, const ServiceKey& key) {
  DestList list;
  get_dests(s, key, list);
  return list;
}

const Dest* find_dest_entry(const DestList& list, const Endpoint& server) {
  if (list.slots.empty()) return nullptr;
  const size_t mask = list.slots.size() - 1;
  for (size_t at = dest_hash(server) & mask; list.slots[at] != 0; at = (at + 1) & mask) {
    const Dest& d = list.entries[list.slots[at] - 1];
    if (same_dest(d.ep, server)) return &d;
  }
  return nullptr;
}

std::optional<Dest> find_dest(const DestList& list, const Endpoint& server) {
  const Dest* d = find_dest_entry(list, server);
  if (d == nullptr) return std::nullopt;
  return *d;
}

}  // namespace ipvs
