#pragma once
// The numbers of the kernel's IPVS generic netlink interface that the report
// uses: the family's name, the commands, and the attributes of a service, a
// real server and their counters. Where the build has the kernel's header,
// they are checked against it.

#include <cstdint>

namespace ipvs {

inline constexpr const char* kGenlName = "IPVS";
inline constexpr uint8_t kGenlVersion = 1;

inline constexpr uint8_t kCmdNewService = 1;  // the command of a service in an answer
inline constexpr uint8_t kCmdGetService = 4;
inline constexpr uint8_t kCmdNewDest = 5;  // the command of a real server in an answer
inline constexpr uint8_t kCmdGetDest = 8;

inline constexpr uint16_t kCmdAttrService = 1;  // nested service attributes
inline constexpr uint16_t kCmdAttrDest = 2;     // nested real-server attributes

inline constexpr uint16_t kSvcAttrAf = 1;        // u16 address family
inline constexpr uint16_t kSvcAttrProtocol = 2;  // u16
inline constexpr uint16_t kSvcAttrAddr = 3;      // 16 bytes, IPv4 in the first 4
inline constexpr uint16_t kSvcAttrPort = 4;      // u16, network byte order
inline constexpr uint16_t kSvcAttrFwmark = 5;    // u32
inline constexpr uint16_t kSvcAttrStats = 10;    // nested, 32-bit packet counters
inline constexpr uint16_t kSvcAttrStats64 = 12;  // nested, all 64-bit (Linux 4.1 on)

inline constexpr uint16_t kDestAttrAddr = 1;
inline constexpr uint16_t kDestAttrPort = 2;
inline constexpr uint16_t kDestAttrWeight = 4;       // u32, signed in meaning
inline constexpr uint16_t kDestAttrActiveConns = 7;  // u32
inline constexpr uint16_t kDestAttrInactConns = 8;   // u32
inline constexpr uint16_t kDestAttrStats = 10;
inline constexpr uint16_t kDestAttrAddrFamily = 11;  // u16; absent: the service's family
inline constexpr uint16_t kDestAttrStats64 = 12;

inline constexpr uint16_t kStatsAttrConns = 1;
inline constexpr uint16_t kStatsAttrInpkts = 2;
inline constexpr uint16_t kStatsAttrOutpkts = 3;
inline constexpr uint16_t kStatsAttrInbytes = 4;
inline constexpr uint16_t kStatsAttrOutbytes = 5;

inline constexpr uint16_t kProtoTcp = 6;
inline constexpr uint16_t kProtoUdp = 17;

inline constexpr unsigned kAddrLen = 16;  // the kernel's union nf_inet_addr

}  // namespace ipvs

#if __has_include(<linux/ip_vs.h>)
// The C library's network header first: the kernel's then defers to it.
#include <netinet/in.h>
// clang-format off
#include <linux/ip_vs.h>
#include <linux/netfilter.h>
// clang-format on

#include <string_view>

namespace ipvs {
static_assert(std::string_view(kGenlName) == IPVS_GENL_NAME);
static_assert(kGenlVersion == IPVS_GENL_VERSION);
static_assert(kCmdNewService == IPVS_CMD_NEW_SERVICE);
static_assert(kCmdGetService == IPVS_CMD_GET_SERVICE);
static_assert(kCmdNewDest == IPVS_CMD_NEW_DEST);
static_assert(kCmdGetDest == IPVS_CMD_GET_DEST);
static_assert(kCmdAttrService == IPVS_CMD_ATTR_SERVICE);
static_assert(kCmdAttrDest == IPVS_CMD_ATTR_DEST);
static_assert(kSvcAttrAf == IPVS_SVC_ATTR_AF);
static_assert(kSvcAttrProtocol == IPVS_SVC_ATTR_PROTOCOL);
static_assert(kSvcAttrAddr == IPVS_SVC_ATTR_ADDR);
static_assert(kSvcAttrPort == IPVS_SVC_ATTR_PORT);
static_assert(kSvcAttrFwmark == IPVS_SVC_ATTR_FWMARK);
static_assert(kSvcAttrStats == IPVS_SVC_ATTR_STATS);
static_assert(kSvcAttrStats64 == IPVS_SVC_ATTR_STATS64);
static_assert(kDestAttrAddr == IPVS_DEST_ATTR_ADDR);
static_assert(kDestAttrPort == IPVS_DEST_ATTR_PORT);
static_assert(kDestAttrWeight == IPVS_DEST_ATTR_WEIGHT);
static_assert(kDestAttrActiveConns == IPVS_DEST_ATTR_ACTIVE_CONNS);
static_assert(kDestAttrInactConns == IPVS_DEST_ATTR_INACT_CONNS);
static_assert(kDestAttrStats == IPVS_DEST_ATTR_STATS);
static_assert(kDestAttrAddrFamily == IPVS_DEST_ATTR_ADDR_FAMILY);
static_assert(kDestAttrStats64 == IPVS_DEST_ATTR_STATS64);
static_assert(kStatsAttrConns == IPVS_STATS_ATTR_CONNS);
static_assert(kStatsAttrInpkts == IPVS_STATS_ATTR_INPKTS);
static_assert(kStatsAttrOutpkts == IPVS_STATS_ATTR_OUTPKTS);
static_assert(kStatsAttrInbytes == IPVS_STATS_ATTR_INBYTES);
static_assert(kStatsAttrOutbytes == IPVS_STATS_ATTR_OUTBYTES);
static_assert(kAddrLen == sizeof(union nf_inet_addr));
}  // namespace ipvs
#endif
