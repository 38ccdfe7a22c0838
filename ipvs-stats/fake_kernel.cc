#include "ipvs-stats/fake_kernel.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstring>

#include "ipvs-stats/netlink_attrs.h"

namespace fake {

namespace {

std::string show(const ipvs::Endpoint& e) {
  char text[INET6_ADDRSTRLEN] = "?";
  inet_ntop(e.family, e.addr.data(), text, sizeof text);
  const std::string port = ":" + std::to_string(ntohs(e.port));
  return e.family == AF_INET6 ? "[" + std::string(text) + "]" + port : text + port;
}

// Appends one answer message to `reply`; `fill` adds its attributes.
template <typename Fill>
void answer(std::string* reply, uint16_t type, uint8_t cmd, uint32_t seq, Fill fill) {
  std::string buf(16384, '\0');
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_MULTI;
  nlh->nlmsg_seq = seq;
  auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  g->cmd = cmd;
  g->version = ipvs::kGenlVersion;
  fill(nlh);
  reply->append(buf.data(), nlh->nlmsg_len);
}

void control(std::string* reply, uint16_t type, int error, uint32_t seq) {
  char buf[64] = {};
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_seq = seq;
  if (type == NLMSG_ERROR) {
    auto* e = static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nlmsgerr)));
    e->error = -error;
  }
  reply->append(buf, nlh->nlmsg_len);
}

void put_stats(nlmsghdr* nlh, uint16_t type, const ipvs::Stats& st, bool wide) {
  nlattr* nest = mnl_attr_nest_start(nlh, type);
  auto put = [&](uint16_t t, uint64_t v, bool counter64) {
    if (counter64)
      mnl_attr_put_u64(nlh, t, v);
    else
      mnl_attr_put_u32(nlh, t, static_cast<uint32_t>(v));
  };
  put(ipvs::kStatsAttrConns, st.conns, wide);
  put(ipvs::kStatsAttrInpkts, st.inpkts, wide);
  put(ipvs::kStatsAttrOutpkts, st.outpkts, wide);
  put(ipvs::kStatsAttrInbytes, st.inbytes, true);
  put(ipvs::kStatsAttrOutbytes, st.outbytes, true);
  mnl_attr_nest_end(nlh, nest);
}

// The service a request's nested key names, or null; `what` describes the key.
Service* lookup(Kernel& k, const nlattr* nest, std::string* what) {
  ipvs::Attrs<ipvs::kSvcAttrStats64 + 1> t;
  if (nest == nullptr ||
      mnl_attr_parse_nested(nest, ipvs::Attrs<ipvs::kSvcAttrStats64 + 1>::put, &t) < 0 ||
      t.at[ipvs::kSvcAttrAf] == nullptr) {
    k.bad_request = true;
    return nullptr;
  }
  const uint16_t af = mnl_attr_get_u16(t.at[ipvs::kSvcAttrAf]);
  const std::string family = af == AF_INET ? "inet" : af == AF_INET6 ? "inet6" : "af?";
  if (const nlattr* m = t.at[ipvs::kSvcAttrFwmark]) {
    const uint32_t mark = mnl_attr_get_u32(m);
    *what = "fwmark " + std::to_string(mark) + " " + family;
    for (Service& s : k.services) {
      if (s.vip.unspecified() && s.vip.family == af && s.fwmark == mark) return &s;
    }
    return nullptr;
  }
  const nlattr* a = t.at[ipvs::kSvcAttrAddr];
  if (t.at[ipvs::kSvcAttrProtocol] == nullptr || a == nullptr ||
      t.at[ipvs::kSvcAttrPort] == nullptr || mnl_attr_get_payload_len(a) != ipvs::kAddrLen) {
    k.bad_request = true;
    return nullptr;
  }
  ipvs::Endpoint vip;
  vip.family = af;
  std::memcpy(vip.addr.data(), mnl_attr_get_payload(a), ipvs::kAddrLen);
  vip.port = mnl_attr_get_u16(t.at[ipvs::kSvcAttrPort]);
  const uint16_t protocol = mnl_attr_get_u16(t.at[ipvs::kSvcAttrProtocol]);
  *what = (protocol == ipvs::kProtoUdp ? "UDP " : "TCP ") + show(vip);
  for (Service& s : k.services) {
    if (!s.vip.unspecified() && s.vip == vip && s.protocol == protocol) return &s;
  }
  return nullptr;
}

}  // namespace

int Kernel::exchange(void* ctx, const void* req, size_t len, bool dump, std::string* reply) {
  Kernel& k = *static_cast<Kernel*>(ctx);
  const auto* nlh = static_cast<const nlmsghdr*>(req);
  if (!mnl_nlmsg_ok(nlh, static_cast<int>(len)) || nlh->nlmsg_len != len ||
      (nlh->nlmsg_flags & NLM_F_REQUEST) == 0 || dump != ((nlh->nlmsg_flags & NLM_F_DUMP) != 0)) {
    k.bad_request = true;
    return -1;
  }
  const uint32_t seq = nlh->nlmsg_seq;
  const auto* g = static_cast<const genlmsghdr*>(mnl_nlmsg_get_payload(nlh));
  ipvs::Attrs<ipvs::kCmdAttrDest + 1> top;
  ipvs::Attrs<CTRL_ATTR_FAMILY_NAME + 1> ctrl;

  if (nlh->nlmsg_type == GENL_ID_CTRL) {
    mnl_attr_parse(nlh, sizeof(genlmsghdr), ipvs::Attrs<CTRL_ATTR_FAMILY_NAME + 1>::put, &ctrl);
    const nlattr* name = ctrl.at[CTRL_ATTR_FAMILY_NAME];
    if (g->cmd != CTRL_CMD_GETFAMILY || name == nullptr) {
      k.bad_request = true;
      return -1;
    }
    k.requests.push_back(std::string("family ") + mnl_attr_get_str(name));
    if (k.no_ipvs || std::strcmp(mnl_attr_get_str(name), ipvs::kGenlName) != 0) {
      control(reply, NLMSG_ERROR, ENOENT, seq);
      return 0;
    }
    answer(reply, GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, seq, [](nlmsghdr* m) {
      mnl_attr_put_u16(m, CTRL_ATTR_FAMILY_ID, kFamily);
      mnl_attr_put_strz(m, CTRL_ATTR_FAMILY_NAME, ipvs::kGenlName);
    });
    return 0;
  }
  if (nlh->nlmsg_type != kFamily || k.no_ipvs) return -1;  // no answer at all

  mnl_attr_parse(nlh, sizeof(genlmsghdr), ipvs::Attrs<ipvs::kCmdAttrDest + 1>::put, &top);
  std::string what;
  Service* s = lookup(k, top.at[ipvs::kCmdAttrService], &what);
  const bool dests = g->cmd == ipvs::kCmdGetDest;
  if (g->cmd != ipvs::kCmdGetService && !dests) k.bad_request = true;
  if (dests != dump) k.bad_request = true;  // the kernel has no other form of either
  k.requests.push_back((dests ? "dests " : "service ") + what);
  if (k.fail_all) {
    control(reply, NLMSG_ERROR, EPERM, seq);
    return 0;
  }
  if (!dests) {
    if (s == nullptr) {
      control(reply, NLMSG_ERROR, ESRCH, seq);
      return 0;
    }
    answer(reply, kFamily, ipvs::kCmdNewService, seq, [&](nlmsghdr* m) {
      nlattr* nest = mnl_attr_nest_start(m, ipvs::kCmdAttrService);
      mnl_attr_put_u16(m, ipvs::kSvcAttrAf, s->vip.family);
      if (s->vip.unspecified()) {
        mnl_attr_put_u32(m, ipvs::kSvcAttrFwmark, s->fwmark);
      } else {
        mnl_attr_put_u16(m, ipvs::kSvcAttrProtocol, s->protocol);
        mnl_attr_put(m, ipvs::kSvcAttrAddr, ipvs::kAddrLen, s->vip.addr.data());
        mnl_attr_put_u16(m, ipvs::kSvcAttrPort, s->vip.port);
      }
      put_stats(m, ipvs::kSvcAttrStats, s->stats, false);
      if (!k.no_stats64) put_stats(m, ipvs::kSvcAttrStats64, s->stats, true);
      mnl_attr_nest_end(m, nest);
    });
    return 0;
  }
  // A dump for a service the kernel lacks is an empty one.
  if (s != nullptr) {
    for (const ipvs::Dest& d : s->dests) {
      answer(reply, kFamily, ipvs::kCmdNewDest, seq, [&](nlmsghdr* m) {
        nlattr* nest = mnl_attr_nest_start(m, ipvs::kCmdAttrDest);
        mnl_attr_put(m, ipvs::kDestAttrAddr, ipvs::kAddrLen, d.ep.addr.data());
        mnl_attr_put_u16(m, ipvs::kDestAttrPort, d.ep.port);
        mnl_attr_put_u32(m, ipvs::kDestAttrWeight, static_cast<uint32_t>(d.weight));
        mnl_attr_put_u32(m, ipvs::kDestAttrActiveConns, d.activeconns);
        mnl_attr_put_u32(m, ipvs::kDestAttrInactConns, d.inactconns);
        put_stats(m, ipvs::kDestAttrStats, d.stats, false);
        if (!k.no_addr_family) mnl_attr_put_u16(m, ipvs::kDestAttrAddrFamily, d.ep.family);
        if (!k.no_stats64) put_stats(m, ipvs::kDestAttrStats64, d.stats, true);
        mnl_attr_nest_end(m, nest);
      });
    }
  }
  control(reply, NLMSG_DONE, 0, seq);
  return 0;
}

ipvs::Endpoint ep(const char* address, uint16_t host_port) {
  ipvs::Endpoint e;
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

}  // namespace fake
