// ipvs-floor [--checked] [VIP...]: the least a report can do on the kernel's
// side. Asks the generic netlink controller for the IPVS family, then for
// each VIP ("a.b.c.d:port" or "[v6]:port", TCP) the service and the dump of
// its real servers, and throws every answer away unread: the bench's floor,
// what ipvs-stats's netlink traffic costs with no file, no parsing of
// attributes and no output. With --checked, the checked floor: each real
// server's attributes and its counters' nest are checked with libmnl's
// validation as a plain libmnl client does, and nothing else is done.
// Exits 1 when a request fails.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <netinet/in.h>
// clang-format off
#include <linux/ip_vs.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

char buf[65536];

int family_id(const nlmsghdr* nlh, void* data) {
  mnl_attr_parse(
      nlh, sizeof(genlmsghdr),
      [](const nlattr* a, void* d) {
        if (mnl_attr_get_type(a) == CTRL_ATTR_FAMILY_ID)
          *static_cast<uint16_t*>(d) = mnl_attr_get_u16(a);
        return MNL_CB_OK;
      },
      data);
  return MNL_CB_STOP;
}

int ignore(const nlmsghdr*, void*) { return MNL_CB_OK; }

// libmnl's way: one callback per attribute, each validated by its type.
int check_attr(const nlattr* a, void* data) {
  const auto* types = static_cast<const mnl_attr_data_type*>(data);
  const uint16_t t = mnl_attr_get_type(a);
  if (t > IPVS_DEST_ATTR_MAX) return MNL_CB_OK;
  return mnl_attr_validate(a, types[t]) < 0 ? MNL_CB_ERROR : MNL_CB_OK;
}

int check_stats(const nlattr* a, void*) {
  const uint16_t t = mnl_attr_get_type(a);
  if (t == IPVS_STATS_ATTR_PAD || t > IPVS_STATS_ATTR_MAX) return MNL_CB_OK;
  return mnl_attr_validate(a, MNL_TYPE_U64) < 0 ? MNL_CB_ERROR : MNL_CB_OK;
}

const mnl_attr_data_type kDest[IPVS_DEST_ATTR_MAX + 1] = {
    MNL_TYPE_UNSPEC, MNL_TYPE_BINARY, MNL_TYPE_U16, MNL_TYPE_U32, MNL_TYPE_U32,    MNL_TYPE_U32,
    MNL_TYPE_U32,    MNL_TYPE_U32,    MNL_TYPE_U32, MNL_TYPE_U32, MNL_TYPE_NESTED, MNL_TYPE_U16,
    MNL_TYPE_NESTED, MNL_TYPE_U8,     MNL_TYPE_U16, MNL_TYPE_U16};

int check_dest_attr(const nlattr* a, void*) {
  if (check_attr(a, const_cast<mnl_attr_data_type*>(kDest)) != MNL_CB_OK) return MNL_CB_ERROR;
  if (mnl_attr_get_type(a) == IPVS_DEST_ATTR_STATS64 &&
      mnl_attr_parse_nested(a, check_stats, nullptr) < 0)
    return MNL_CB_ERROR;
  return MNL_CB_OK;
}

int check_top(const nlattr* a, void*) {
  if (mnl_attr_get_type(a) != IPVS_CMD_ATTR_DEST) return MNL_CB_OK;
  if (mnl_attr_validate(a, MNL_TYPE_NESTED) < 0) return MNL_CB_ERROR;
  return mnl_attr_parse_nested(a, check_dest_attr, nullptr) < 0 ? MNL_CB_ERROR : MNL_CB_OK;
}

int ignore_one(const nlmsghdr*, void*) { return MNL_CB_STOP; }

int checked(const nlmsghdr* nlh, void*) {
  return mnl_attr_parse(nlh, sizeof(genlmsghdr), check_top, nullptr) < 0 ? MNL_CB_ERROR : MNL_CB_OK;
}

nlmsghdr* request(uint16_t type, uint8_t cmd, uint16_t flags, uint32_t seq) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  nlh->nlmsg_seq = seq;
  auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  g->cmd = cmd;
  g->version = IPVS_GENL_VERSION;
  return nlh;
}

bool ask(mnl_socket* nl, nlmsghdr* nlh, mnl_cb_t cb, void* data) {
  const uint32_t seq = nlh->nlmsg_seq;
  const uint32_t portid = mnl_socket_get_portid(nl);
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return false;
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof buf);
    if (n <= 0) return false;
    const int ret = mnl_cb_run(buf, static_cast<size_t>(n), seq, portid, cb, data);
    if (ret <= MNL_CB_STOP) return ret == MNL_CB_STOP;
  }
}

bool service_key(nlmsghdr* nlh, const char* text) {
  std::string host = text;
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos) return false;
  const auto port = static_cast<uint16_t>(std::atoi(host.c_str() + colon + 1));
  host.resize(colon);
  unsigned char addr[16] = {};
  uint16_t af = AF_INET;
  if (host.starts_with('[')) {
    af = AF_INET6;
    host = host.substr(1, host.size() - 2);
  }
  if (inet_pton(af, host.c_str(), addr) != 1) return false;
  nlattr* nest = mnl_attr_nest_start(nlh, IPVS_CMD_ATTR_SERVICE);
  mnl_attr_put_u16(nlh, IPVS_SVC_ATTR_AF, af);
  mnl_attr_put_u16(nlh, IPVS_SVC_ATTR_PROTOCOL, IPPROTO_TCP);
  mnl_attr_put(nlh, IPVS_SVC_ATTR_ADDR, sizeof addr, addr);
  mnl_attr_put_u16(nlh, IPVS_SVC_ATTR_PORT, htons(port));
  mnl_attr_nest_end(nlh, nest);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  mnl_socket* nl = mnl_socket_open(NETLINK_GENERIC);
  if (nl == nullptr || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) return 1;
  const bool check = argc > 1 && std::strcmp(argv[1], "--checked") == 0;
  uint32_t seq = 0;
  nlmsghdr* nlh = request(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0, ++seq);
  mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, IPVS_GENL_NAME);
  uint16_t family = 0;
  int status = ask(nl, nlh, family_id, &family) && family != 0 ? 0 : 1;
  for (int i = check ? 2 : 1; i < argc && status == 0; ++i) {
    nlh = request(family, IPVS_CMD_GET_SERVICE, 0, ++seq);
    if (!service_key(nlh, argv[i]) || !ask(nl, nlh, ignore_one, nullptr)) status = 1;
    nlh = request(family, IPVS_CMD_GET_DEST, NLM_F_DUMP, ++seq);
    if (status == 0 &&
        (!service_key(nlh, argv[i]) || !ask(nl, nlh, check ? checked : ignore, nullptr)))
      status = 1;
  }
  mnl_socket_close(nl);
  return status;
}
