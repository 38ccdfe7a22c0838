/*
 * Simulates the kernel's IPVS generic netlink side for tests. Kernel::send checks a request's
 * header, answer_request decodes it against the service table, records its text form in requests
 * and builds the answer messages with libmnl. send then packs those messages into datagrams of at
 * most datagram_bytes and queues them, and Kernel::recv hands out one queued datagram per call.
 * The Kernel's flags change the answers: an absent family, refusal, no 64-bit counters, short
 * addresses, failing dumps and stale copies; bad_request marks malformed requests. The builders at
 * the end make endpoints, counters, real servers and services for the table.
 */
#include "ipvs-stats/fake_kernel.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstring>

#include "ipvs-stats/netlink_attrs.h"

namespace ipvs::fake {

namespace {

std::string show(const ipvs::Endpoint& e) {
  char text[INET6_ADDRSTRLEN] = "?";
  inet_ntop(e.family, e.addr.data(), text, sizeof text);
  return (e.family == AF_INET6 ? std::string("[").append(text).append("]") : std::string(text))
      .append(":")
      .append(std::to_string(ntohs(e.port)));
}

// The messages of one answer, each addressed to the requester.
struct Reply {
  std::vector<std::string> messages;
  // The request's own sequence number and the Kernel's portid, so the reader's sequence and port
  // checks accept the answer.
  uint32_t seq;
  uint32_t portid;
  // Writes only a bare header into buf; the caller appends the payload, and nlmsg_len grows as it
  // does.
  nlmsghdr* start(char* buf, uint16_t type) const {
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    nlh->nlmsg_seq = seq;
    nlh->nlmsg_pid = portid;
    return nlh;
  }
};

// Adds one answer message; `fill` adds its attributes.
template <typename Fill>
void answer(Reply* reply, uint16_t type, uint8_t cmd, bool multi, Fill fill) {
  // Zeroed room for one message; only the nlmsg_len bytes that fill leaves in use are kept.
  std::string buf(16384, '\0');
  nlmsghdr* nlh = reply->start(buf.data(), type);
  // Marks the message as part of a dump, so the reader keeps receiving until NLMSG_DONE or an
  // error.
  if (multi) nlh->nlmsg_flags = NLM_F_MULTI;
  auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  g->cmd = cmd;
  g->version = IPVS_GENL_VERSION;
  fill(nlh);
  reply->messages.emplace_back(buf.data(), nlh->nlmsg_len);
}

// Takes error as a positive errno and stores it negated, as the kernel does. The zeroed buffer
// leaves the request copy inside nlmsgerr empty, and 64 bytes hold the header plus either payload.
void control(Reply* reply, uint16_t type, int error) {
  char buf[64] = {};
  nlmsghdr* nlh = reply->start(buf, type);
  if (type == NLMSG_DONE) {
    // The dump's end carries its outcome, as the kernel's does: 0, or the
    // error that ended it early.
    nlh->nlmsg_flags = NLM_F_MULTI;
    auto* e = static_cast<int*>(mnl_nlmsg_put_extra_header(nlh, sizeof(int)));
    *e = -error;
  }
  if (type == NLMSG_ERROR) {
    auto* e = static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nlmsgerr)));
    e->error = -error;
  }
  reply->messages.emplace_back(buf, nlh->nlmsg_len);
}

// A counters nest as current kernels fill it: the five counters, then the
// rates (CPS and on, past the counters a reader needs). In the old nest the
// connection and packet counters and the rates are 32 bits wide, in the new
// one everything is 64.
void put_stats(nlmsghdr* nlh, uint16_t type, const ipvs::Stats& st, bool wide, bool narrow) {
  // bytes forces 64 bits for the byte counters in either nest. The others go 64 bits wide only in
  // a wide nest without narrow; otherwise they are truncated, e.g. conns 5000000000 is sent as
  // 705032704.
  nlattr* nest = mnl_attr_nest_start(nlh, type);
  auto put = [&](uint16_t t, uint64_t v, bool bytes) {
    if ((wide && !narrow) || bytes)
      mnl_attr_put_u64(nlh, t, v);
    else
      mnl_attr_put_u32(nlh, t, static_cast<uint32_t>(v));
  };
  put(IPVS_STATS_ATTR_CONNS, st.conns, false);
  put(IPVS_STATS_ATTR_INPKTS, st.inpkts, false);
  put(IPVS_STATS_ATTR_OUTPKTS, st.outpkts, false);
  put(IPVS_STATS_ATTR_INBYTES, st.inbytes, true);
  put(IPVS_STATS_ATTR_OUTBYTES, st.outbytes, true);
  put(IPVS_STATS_ATTR_CPS, 1, false);
  put(IPVS_STATS_ATTR_INPPS, 2, false);
  put(IPVS_STATS_ATTR_OUTPPS, 3, false);
  put(IPVS_STATS_ATTR_INBPS, 4, false);
  put(IPVS_STATS_ATTR_OUTBPS, 5, false);
  mnl_attr_nest_end(nlh, nest);
}

// A real server's message as current kernels fill it, the tunnel
// attributes included.
void put_dest(const Kernel& k, nlmsghdr* m, const ipvs::Dest& d) {
  nlattr* nest = mnl_attr_nest_start(m, IPVS_CMD_ATTR_DEST);
  // A short address is one no kernel sends: 4 bytes for IPv4, 8 for IPv6.
  const uint16_t addr_len = k.short_addr ? (d.ep.family == AF_INET ? 4 : 8) : ipvs::kAddrLen;
  mnl_attr_put(m, IPVS_DEST_ATTR_ADDR, addr_len, d.ep.addr.data());
  mnl_attr_put_u16(m, IPVS_DEST_ATTR_PORT, d.ep.port);
  mnl_attr_put_u32(m, IPVS_DEST_ATTR_FWD_METHOD, IP_VS_CONN_F_DROUTE);
  mnl_attr_put_u32(m, IPVS_DEST_ATTR_WEIGHT, static_cast<uint32_t>(d.weight));
  mnl_attr_put_u8(m, IPVS_DEST_ATTR_TUN_TYPE, IP_VS_CONN_F_TUNNEL_TYPE_IPIP);
  mnl_attr_put_u16(m, IPVS_DEST_ATTR_TUN_PORT, 0);
  mnl_attr_put_u16(m, IPVS_DEST_ATTR_TUN_FLAGS, 0);
  mnl_attr_put_u32(m, IPVS_DEST_ATTR_U_THRESH, 0);
  mnl_attr_put_u32(m, IPVS_DEST_ATTR_L_THRESH, 0);
  mnl_attr_put_u32(m, IPVS_DEST_ATTR_ACTIVE_CONNS, d.activeconns);
  mnl_attr_put_u32(m, IPVS_DEST_ATTR_INACT_CONNS, d.inactconns);
  mnl_attr_put_u32(m, IPVS_DEST_ATTR_PERSIST_CONNS, 0);
  // Without this attribute, the reader's dest_answer takes the service's family instead.
  if (!k.no_addr_family) mnl_attr_put_u16(m, IPVS_DEST_ATTR_ADDR_FAMILY, d.ep.family);
  put_stats(m, IPVS_DEST_ATTR_STATS, d.stats, false, false);
  // The 64-bit nest follows the old one, and the reader prefers it when it is present.
  if (!k.no_stats64) put_stats(m, IPVS_DEST_ATTR_STATS64, d.stats, true, k.narrow_stats64);
  mnl_attr_nest_end(m, nest);
}

// The service a request's nested key names, or null; `what` describes the key.
Service* lookup(Kernel& k, const nlattr* nest, std::string* what) {
  // A missing nest or family, or an address-keyed request lacking its protocol, address or port,
  // or whose address is not kAddrLen bytes, sets bad_request. A well-formed key that matches
  // nothing returns null without setting it, and the caller then answers ESRCH or an empty dump.
  ipvs::Attrs t(ipvs::kServiceRules);
  if (nest == nullptr || !t.nested(nest) || t.at[IPVS_SVC_ATTR_AF] == nullptr) {
    k.bad_request = true;
    return nullptr;
  }
  const uint16_t af = mnl_attr_get_u16(t.at[IPVS_SVC_ATTR_AF]);
  const std::string family = af == AF_INET ? "inet" : af == AF_INET6 ? "inet6" : "af?";
  if (const nlattr* m = t.at[IPVS_SVC_ATTR_FWMARK]) {
    const uint32_t mark = mnl_attr_get_u32(m);
    *what = "fwmark " + std::to_string(mark) + " " + family;
    for (Service& s : k.services) {
      // Firewall-mark services match only by mark and family; address services are never matched
      // here.
      if (s.vip.unspecified() && s.vip.family == af && s.fwmark == mark) return &s;
    }
    return nullptr;
  }
  const nlattr* a = t.at[IPVS_SVC_ATTR_ADDR];
  if (t.at[IPVS_SVC_ATTR_PROTOCOL] == nullptr || a == nullptr ||
      t.at[IPVS_SVC_ATTR_PORT] == nullptr || mnl_attr_get_payload_len(a) != ipvs::kAddrLen) {
    k.bad_request = true;
    return nullptr;
  }
  ipvs::Endpoint vip;
  vip.family = af;
  std::memcpy(vip.addr.data(), mnl_attr_get_payload(a), ipvs::kAddrLen);
  vip.port = mnl_attr_get_u16(t.at[IPVS_SVC_ATTR_PORT]);
  const uint16_t protocol = mnl_attr_get_u16(t.at[IPVS_SVC_ATTR_PROTOCOL]);
  *what = (protocol == IPPROTO_UDP ? "UDP " : "TCP ") + show(vip);
  for (Service& s : k.services) {
    if (!s.vip.unspecified() && s.vip == vip && s.protocol == protocol) return &s;
  }
  return nullptr;
}

// Answers one request into `reply`; false when the kernel would stay silent.
bool answer_request(Kernel& k, const nlmsghdr* nlh, Reply* reply) {
  const bool dump = (nlh->nlmsg_flags & NLM_F_DUMP) != 0;
  const auto* g = static_cast<const genlmsghdr*>(mnl_nlmsg_get_payload(nlh));
  ipvs::Attrs top(ipvs::kCmdRules);
  ipvs::Attrs ctrl(ipvs::kFamilyRules);

  // Controller requests: only a family lookup with a name is valid. An absent module or another
  // name gets ENOENT, and IPVS gets the family's number kFamily.
  if (nlh->nlmsg_type == GENL_ID_CTRL) {
    const nlattr* name = ctrl.top(nlh) ? ctrl.at[CTRL_ATTR_FAMILY_NAME] : nullptr;
    if (g->cmd != CTRL_CMD_GETFAMILY || name == nullptr) {
      k.bad_request = true;
      return false;
    }
    k.requests.push_back(std::string("family ") + mnl_attr_get_str(name));
    if (k.no_ipvs || std::strcmp(mnl_attr_get_str(name), IPVS_GENL_NAME) != 0) {
      control(reply, NLMSG_ERROR, ENOENT);
      return true;
    }
    answer(reply, GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, false, [](nlmsghdr* m) {
      mnl_attr_put_u16(m, CTRL_ATTR_FAMILY_ID, kFamily);
      mnl_attr_put_strz(m, CTRL_ATTR_FAMILY_NAME, IPVS_GENL_NAME);
    });
    return true;
  }
  // Returning false makes send queue nothing, so the reader's next receive finds the queue empty.
  if (nlh->nlmsg_type != kFamily || k.no_ipvs) return false;  // no answer at all

  std::string what;
  // A message whose top attributes fail to parse passes null, which lookup turns into bad_request.
  Service* s = lookup(k, top.top(nlh) ? top.at[IPVS_CMD_ATTR_SERVICE] : nullptr, &what);
  const bool dests = g->cmd == IPVS_CMD_GET_DEST;
  if (g->cmd != IPVS_CMD_GET_SERVICE && !dests) k.bad_request = true;
  if (dests != dump) k.bad_request = true;  // the kernel has no other form of either
  k.requests.push_back((dests ? "dests " : "service ") + what);
  // The request is logged before the refusal, so tests still see what was asked.
  if (k.fail_all) {
    control(reply, NLMSG_ERROR, EPERM);
    return true;
  }
  if (!dests) {
    if (s == nullptr) {
      control(reply, NLMSG_ERROR, ESRCH);
      return true;
    }
    answer(reply, kFamily, IPVS_CMD_NEW_SERVICE, false, [&](nlmsghdr* m) {
      nlattr* nest = mnl_attr_nest_start(m, IPVS_CMD_ATTR_SERVICE);
      mnl_attr_put_u16(m, IPVS_SVC_ATTR_AF, s->vip.family);
      if (s->vip.unspecified()) {
        mnl_attr_put_u32(m, IPVS_SVC_ATTR_FWMARK, s->fwmark);
      } else {
        mnl_attr_put_u16(m, IPVS_SVC_ATTR_PROTOCOL, s->protocol);
        mnl_attr_put(m, IPVS_SVC_ATTR_ADDR, ipvs::kAddrLen, s->vip.addr.data());
        mnl_attr_put_u16(m, IPVS_SVC_ATTR_PORT, s->vip.port);
      }
      mnl_attr_put_strz(m, IPVS_SVC_ATTR_SCHED_NAME, "rr");
      const ip_vs_flags flags{0, ~0u};
      mnl_attr_put(m, IPVS_SVC_ATTR_FLAGS, sizeof flags, &flags);
      mnl_attr_put_u32(m, IPVS_SVC_ATTR_TIMEOUT, 0);
      mnl_attr_put_u32(m, IPVS_SVC_ATTR_NETMASK, ~0u);
      put_stats(m, IPVS_SVC_ATTR_STATS, s->stats, false, false);
      if (!k.no_stats64) put_stats(m, IPVS_SVC_ATTR_STATS64, s->stats, true, k.narrow_stats64);
      mnl_attr_nest_end(m, nest);
    });
    return true;
  }
  // A dump for a service the kernel lacks is an empty one.
  size_t sent = 0;
  if (s != nullptr) {
    for (const ipvs::Dest& d : s->dests) {
      // With dump_fails_after = 2 and three real servers, two NEW_DEST messages go out before the
      // failure ending below.
      if (k.dump_fails_after >= 0 && sent == static_cast<size_t>(k.dump_fails_after)) break;
      answer(reply, kFamily, IPVS_CMD_NEW_DEST, true, [&](nlmsghdr* m) { put_dest(k, m, d); });
      ++sent;
    }
  }
  // The failure ending applies only when real servers were held back. A limit at or above the
  // list's length, or a missing service, ends normally.
  if (k.dump_fails_after >= 0 && s != nullptr && sent < s->dests.size()) {
    switch (k.dump_failure) {
      case DumpFailure::kDoneWithError:
        control(reply, NLMSG_DONE, EMSGSIZE);
        break;
      case DumpFailure::kError:
        control(reply, NLMSG_ERROR, ENOMEM);
        break;
      // No end message, so the reader waits on an empty queue.
      case DumpFailure::kSilence:
        break;
    }
    return true;
  }
  control(reply, NLMSG_DONE, 0);
  return true;
}

}  // namespace

int Kernel::send(void* ctx, const void* req, size_t len) {
  Kernel& k = *static_cast<Kernel*>(ctx);
  const auto* nlh = static_cast<const nlmsghdr*>(req);
  // A request must be one whole message filling the datagram, with NLM_F_REQUEST set; anything
  // else is accepted and dropped.
  if (!mnl_nlmsg_ok(nlh, static_cast<int>(len)) || nlh->nlmsg_len != len ||
      (nlh->nlmsg_flags & NLM_F_REQUEST) == 0) {
    k.bad_request = true;
    return 0;  // the kernel takes the datagram and drops it
  }
  Reply reply{{}, nlh->nlmsg_seq, k.portid};
  if (!answer_request(k, nlh, &reply)) return 0;
  std::vector<std::string> grams;
  for (const std::string& m : reply.messages) {
    // A message starts a new datagram when adding it would pass the limit, so a message larger
    // than the limit still gets one of its own. With datagram_bytes 300 and two 200-byte messages,
    // that gives two datagrams.
    if (grams.empty() || grams.back().size() + m.size() > k.datagram_bytes) grams.emplace_back();
    grams.back() += m;
  }
  // The previous answer's datagrams go first, still carrying its old sequence number, for the
  // reader to pass over.
  if (k.stale_first)
    k.datagrams.insert(k.datagrams.end(), k.last_answer.begin(), k.last_answer.end());
  k.datagrams.insert(k.datagrams.end(), grams.begin(), grams.end());
  // Kept for the next request's stale copy.
  k.last_answer = std::move(grams);
  return 0;
}

ssize_t Kernel::recv(void* ctx, void* buf, size_t size) {
  Kernel& k = *static_cast<Kernel*>(ctx);
  // Each empty receive is counted; on a real socket each would wait out the time limit.
  if (k.datagrams.empty()) {
    ++k.empty_receives;
    errno = EAGAIN;
    return -1;
  }
  // Popped before the size check, so an oversize datagram is gone for good.
  const std::string d = std::move(k.datagrams.front());
  k.datagrams.pop_front();
  // As a socket does with a datagram larger than the buffer: it is lost.
  if (d.size() > size) {
    errno = ENOSPC;
    return -1;
  }
  std::memcpy(buf, d.data(), d.size());
  return static_cast<ssize_t>(d.size());
}

ipvs::Endpoint ep(const char* address, uint16_t host_port) {
  ipvs::Endpoint e;
  // Any colon means IPv6. A family of 0 marks text that inet_pton rejects, and host_port is stored
  // in network order.
  e.family = std::strchr(address, ':') != nullptr ? AF_INET6 : AF_INET;
  if (inet_pton(e.family, address, e.addr.data()) != 1) e.family = 0;
  e.port = htons(host_port);
  return e;
}

ipvs::Stats stats(uint64_t conns, uint64_t inpkts, uint64_t outpkts, uint64_t inbytes,
                  uint64_t outbytes) {
  return ipvs::Stats{conns, inpkts, outpkts, inbytes, outbytes};
}

ipvs::Dest dest(const char* address, uint16_t host_port, int32_t weight, uint32_t active,
                uint32_t inact, const ipvs::Stats& st) {
  return ipvs::Dest{ep(address, host_port), weight, active, inact, st};
}

Service service(const char* address, uint16_t host_port, const ipvs::Stats& st,
                std::vector<ipvs::Dest> dests) {
  Service s;
  s.vip = ep(address, host_port);
  s.stats = st;
  s.dests = std::move(dests);
  return s;
}

Service mark_service(uint32_t fwmark, const ipvs::Stats& st, std::vector<ipvs::Dest> dests) {
  Service s = service("0.0.0.0", 0, st, std::move(dests));
  s.fwmark = fwmark;
  return s;
}

}  // namespace ipvs::fake
