/*
 * Checks the director-file report against a fake kernel table: the lines printed for many file
 * shapes, the kernel requests each block makes, the exact text of the four line kinds, and run's
 * exit status, output and bounds on line and file size. make_kernel builds one table of seven
 * services, report runs report_text over a new session, and RunTest writes a file into a temporary
 * directory and captures run's output in a memory stream. Each case builds its own kernel, so
 * request logs and edits to the table never carry over from one case to the next.
 */
#include "ipvs-stats/report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ipvs-stats/fake_kernel.h"
#include "ipvs-stats/line_reader.h"

namespace ipvs_stats {
namespace {

// The kernel's table that every report case runs against.
ipvs::fake::Kernel make_kernel() {
  // The Kernel holds both the service table and the request log that later tests read back through
  // k.requests.
  ipvs::fake::Kernel k;
  ipvs::fake::Service web = ipvs::fake::service(
      "10.0.0.1", 80, ipvs::fake::stats(100, 200, 300, 4000000000000ull, 5000),
      {
          // newest first, as the kernel lists them
          ipvs::fake::dest("10.0.1.2", 80, 2, 3, 4, ipvs::fake::stats(10, 20, 30, 40, 50)),
          ipvs::fake::dest("10.0.1.1", 80, 5, 1, 2, ipvs::fake::stats(1, 2, 3, 4, 5)),
          // Tunnelled to an IPv6 server.
          ipvs::fake::dest("2001:db8:1::9", 80, 1, 1, 0, ipvs::fake::stats(3, 3, 3, 3, 3)),
      });
  ipvs::fake::Service dns = ipvs::fake::service(
      "10.0.0.2", 53, ipvs::fake::stats(6, 7, 8, 9, 10),
      {ipvs::fake::dest("10.0.2.1", 53, 1, 0, 9, ipvs::fake::stats(1, 1, 1, 1, 1))});
  dns.protocol = IPPROTO_UDP;
  // Found by firewall mark 3. A director line without an address asks for the mark equal to its
  // own ordinal, so only the third director line of a file reaches this entry.
  ipvs::fake::Service mark = ipvs::fake::mark_service(
      3, ipvs::fake::stats(20, 21, 22, 23, 24),
      {ipvs::fake::dest("10.0.3.1", 0, 1, 2, 0, ipvs::fake::stats(2, 3, 4, 5, 6))});
  // Has no destinations: a block for it prints a summary with 0,0 connection sums and status DOWN.
  ipvs::fake::Service empty = ipvs::fake::service("10.0.0.4", 80, ipvs::fake::stats(1, 1, 1, 1, 1));
  // Counters past 32 bits.
  ipvs::fake::Service web6 = ipvs::fake::service(
      "2001:db8::1", 443, ipvs::fake::stats(1ull << 32, 5ull << 32 | 7, UINT64_MAX, 1ull << 50, 9),
      {ipvs::fake::dest("2001:db8:1::1", 8443, 7, 2, 3, ipvs::fake::stats(1ull << 33, 1, 2, 3, 4)),
       ipvs::fake::dest("2001:db8:1::2", 0, 1, 0, 0, ipvs::fake::stats(1, 1, 1, 1, 1)),
       ipvs::fake::dest("10.0.6.1", 443, 3, 1, 1, ipvs::fake::stats(5, 5, 5, 5, 5))});
  ipvs::fake::Service dns6 = ipvs::fake::service(
      "2001:db8::53", 53, ipvs::fake::stats(4, 4, 4, 4, 4),
      {ipvs::fake::dest("2001:db8:2::1", 53, 1, 0, 2, ipvs::fake::stats(1, 2, 3, 4, 5))});
  dns6.protocol = IPPROTO_UDP;
  ipvs::fake::Service mark6 = ipvs::fake::mark_service(
      3, ipvs::fake::stats(8, 8, 8, 8, 8),
      {ipvs::fake::dest("2001:db8:3::1", 0, 1, 0, 0, ipvs::fake::stats(1, 1, 1, 1, 1))});
  mark6.vip = ipvs::fake::ep("::", 0);
  // web must stay first: ServerLinesReportTheBlocksOneAnswer edits k.services[0] as web's entry.
  k.services = {web, dns, mark, empty, web6, dns6, mark6};
  return k;
}

// Each call opens a new session, so the family is asked for again. The returned text starts with
// kHeader.
std::string report(ipvs::fake::Kernel& k, std::string_view text) {
  ipvs::Session s = k.session();
  return report_text(text, s);
}

std::string filler(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += " x";
  return s;
}

// From the cases: a server is UP when found and flagged check, DOWN when flagged check but
// missing, and "no check" otherwise. The summary is UP when any server line of the block was
// found. Flags match any whole token, the name included, up to the first token holding #. The act
// count takes only found non-sorry servers, while bck also counts missing sorry ones.
TEST(Report, LinesForAFileAgainstTheKernelTable) {
  struct Case {
    const char* name;
    std::string file;
    // The last three columns are a constant 1, the director ordinal and the server ordinal within
    // the block, with 0 on summary lines. A missing director still uses up an ordinal, so the next
    // block is numbered 2.
    std::string want;  // after the header
  } cases[] = {
      {"empty file", "", ""},
      {"blank and comment lines", "\n \t\n# director d 10.0.0.1:80\n#server s\nfoo bar\n", ""},
      {"server lines before the first director", "server a 10.0.1.1:80 check\n", ""},
      {"found and missing servers, flags, summary",
       "director web 10.0.0.1:80\n"
       "server a 10.0.1.1:80 check\n"
       "server b 10.0.1.2:80\n"
       "server c 10.0.1.3:80 check\n"
       "server d 10.0.1.4:80 sorry\n"
       "server e 10.0.1.2:80 sorry check\n",
       "web,a,UP,,5,1,2,1,2,3,4,5,1,0,1,1,1,\n"
       "web,b,no check,,2,3,4,10,20,30,40,50,1,0,1,1,2,\n"
       "web,c,DOWN,,,,,,,,,,1,0,1,1,3,\n"
       "web,d,no check,,,,,,,,,,0,1,1,1,4,\n"
       "web,e,UP,,2,3,4,10,20,30,40,50,0,1,1,1,5,\n"
       "web,DIRECTOR,UP,,,7,10,100,200,300,4000000000000,5000,2,2,1,1,0,\n"},
      {"missing director: one line, servers silent, numbering goes on",
       "director gone 10.9.9.9:80\n"
       "server a 10.0.1.1:80 check\n"
       "server b 10.0.1.1:80 sorry\n"
       "director web 10.0.0.1:80\n"
       "server a 10.0.1.1:80\n",
       "gone,DIRECTOR,DOWN,,,,,,,,,,,,1,1,0,\n"
       "web,a,no check,,5,1,2,1,2,3,4,5,1,0,1,2,1,\n"
       "web,DIRECTOR,UP,,,1,2,100,200,300,4000000000000,5000,1,0,1,2,0,\n"},
      {"director without server lines, and no final line feed", "director empty 10.0.0.4:80",
       "empty,DIRECTOR,DOWN,,,0,0,1,1,1,1,1,0,0,1,1,0,\n"},
      {"only servers that were not found: DOWN, sorry still counted",
       "director web 10.0.0.1:80\nserver s 10.0.1.9:80 sorry\nserver t 10.0.1.9:81\n",
       "web,s,no check,,,,,,,,,,0,1,1,1,1,\n"
       "web,t,no check,,,,,,,,,,1,0,1,1,2,\n"
       "web,DIRECTOR,DOWN,,,0,0,100,200,300,4000000000000,5000,0,1,1,1,0,\n"},
      {"only the exact token UDP selects UDP",
       "director dns 10.0.0.2:53 UDP\n"
       "server ns 10.0.2.1:53 check\n"
       "director dns2 10.0.0.2:53 udp\n"
       "director dns3 10.0.0.2:53 UDPX\n"
       "director web 10.0.0.1:80 UDP\n",
       "dns,ns,UP,,1,0,9,1,1,1,1,1,1,0,1,1,1,\n"
       "dns,DIRECTOR,UP,,,0,9,6,7,8,9,10,1,0,1,1,0,\n"
       "dns2,DIRECTOR,DOWN,,,,,,,,,,,,1,2,0,\n"
       "dns3,DIRECTOR,DOWN,,,,,,,,,,,,1,3,0,\n"
       "web,DIRECTOR,DOWN,,,,,,,,,,,,1,4,0,\n"},
      {"no address: firewall mark is the director's ordinal; no port matches port 0",
       "director a 10.9.9.9:80\n"
       "director b 10.9.9.9:81\n"
       "director fw\n"
       "server m 10.0.3.1 check\n"
       "server m80 10.0.3.1:80 check\n",
       "a,DIRECTOR,DOWN,,,,,,,,,,,,1,1,0,\n"
       "b,DIRECTOR,DOWN,,,,,,,,,,,,1,2,0,\n"
       "fw,m,UP,,1,2,0,2,3,4,5,6,1,0,1,3,1,\n"
       "fw,m80,DOWN,,,,,,,,,,1,0,1,3,2,\n"
       "fw,DIRECTOR,UP,,,2,0,20,21,22,23,24,1,0,1,3,0,\n"},
      {"0.0.0.0 acts as no address; a comment as address names no service",
       "director a 10.9.9.9\n"
       "director b 10.9.9.9\n"
       "director fw0 0.0.0.0:80 UDP\n"
       "server m 10.0.3.1\n"
       "director c # fw\n",
       "a,DIRECTOR,DOWN,,,,,,,,,,,,1,1,0,\n"
       "b,DIRECTOR,DOWN,,,,,,,,,,,,1,2,0,\n"
       "fw0,m,no check,,1,2,0,2,3,4,5,6,1,0,1,3,1,\n"
       "fw0,DIRECTOR,UP,,,2,0,20,21,22,23,24,1,0,1,3,0,\n"
       "c,DIRECTOR,DOWN,,,,,,,,,,,,1,4,0,\n"},
      {"CR LF: flags at line end unseen, names keep the carriage return",
       "director web 10.0.0.1:80\r\n"
       "server a\t10.0.1.1:80 check\r\n"
       "server b 10.0.1.2:80 sorry\r\n"
       "server c\r\n"
       "director dns 10.0.0.2:53 UDP\r\n"
       "director fw\r\n",
       "web,a,no check,,5,1,2,1,2,3,4,5,1,0,1,1,1,\n"
       "web,b,no check,,2,3,4,10,20,30,40,50,1,0,1,1,2,\n"
       "web,c\r,no check,,,,,,,,,,1,0,1,1,3,\n"
       "web,DIRECTOR,UP,,,4,6,100,200,300,4000000000000,5000,2,0,1,1,0,\n"
       "dns,DIRECTOR,DOWN,,,,,,,,,,,,1,2,0,\n"
       "fw\r,DIRECTOR,DOWN,,,0,0,20,21,22,23,24,0,0,1,3,0,\n"},
      {"a flag word as 31st token is seen, as 32nd it is not",
       "director web 10.0.0.1:80\n"
       "server a 10.0.1.1:80" +
           filler(27) + " check\n" + "server b 10.0.1.1:80" + filler(28) + " check\n",
       "web,a,UP,,5,1,2,1,2,3,4,5,1,0,1,1,1,\n"
       "web,b,no check,,5,1,2,1,2,3,4,5,1,0,1,1,2,\n"
       "web,DIRECTOR,UP,,,2,4,100,200,300,4000000000000,5000,2,0,1,1,0,\n"},
      {"flags behind a token holding #",
       "director web 10.0.0.1:80\n"
       "server a 10.0.1.1:80 #check\n"
       "server b 10.0.1.9:80 x# sorry\n",
       "web,a,no check,,5,1,2,1,2,3,4,5,1,0,1,1,1,\n"
       "web,b,no check,,,,,,,,,,1,0,1,1,2,\n"
       "web,DIRECTOR,UP,,,1,2,100,200,300,4000000000000,5000,1,0,1,1,0,\n"},
      {"names with commas shift the columns", "director we,b 10.0.0.1:80\nserver a,x 10.0.1.1:80\n",
       "we,b,a,x,no check,,5,1,2,1,2,3,4,5,1,0,1,1,1,\n"
       "we,b,DIRECTOR,UP,,,1,2,100,200,300,4000000000000,5000,1,0,1,1,0,\n"},
      {"same server twice counts twice; servers named check and sorry; indented",
       "  director web 10.0.0.1:80\n"
       "\tserver check 10.0.1.1:80\n"
       " \t server a 10.0.1.1:80\n"
       "server sorry 10.0.1.9:80\n",
       "web,check,UP,,5,1,2,1,2,3,4,5,1,0,1,1,1,\n"
       "web,a,no check,,5,1,2,1,2,3,4,5,1,0,1,1,2,\n"
       "web,sorry,no check,,,,,,,,,,0,1,1,1,3,\n"
       "web,DIRECTOR,UP,,,2,4,100,200,300,4000000000000,5000,2,1,1,1,0,\n"},
      {"lines without a name keep 17 columns",
       "director\n"
       "director web 10.0.0.1:80\n"
       "server\n"
       "server x\n",
       ",DIRECTOR,DOWN,,,,,,,,,,,,1,1,0,\n"
       "web,,no check,,,,,,,,,,1,0,1,2,1,\n"
       "web,x,no check,,,,,,,,,,1,0,1,2,2,\n"
       "web,DIRECTOR,DOWN,,,0,0,100,200,300,4000000000000,5000,0,0,1,2,0,\n"},
      {"no address and 0.0.0.0 name no server",
       "director web 10.0.0.1:80\n"
       "server none\n"
       "server zero 0.0.0.0:0\n",
       "web,none,no check,,,,,,,,,,1,0,1,1,1,\n"
       "web,zero,no check,,,,,,,,,,1,0,1,1,2,\n"
       "web,DIRECTOR,DOWN,,,0,0,100,200,300,4000000000000,5000,0,0,1,1,0,\n"},
      {"IPv6 director and servers, counters past 32 bits, a missing IPv6 server",
       "director web6 [2001:db8::1]:443\n"
       "server a [2001:db8:1::1]:8443 check\n"
       "server b [2001:db8:1::2] sorry\n"
       "server c [2001:db8:1::1]:443 check\n"
       "server v4 10.0.6.1:443\n"
       "server mapped [::ffff:10.0.6.1]:443 check\n",
       "web6,a,UP,,7,2,3,8589934592,1,2,3,4,1,0,1,1,1,\n"
       "web6,b,no check,,1,0,0,1,1,1,1,1,0,1,1,1,2,\n"
       "web6,c,DOWN,,,,,,,,,,1,0,1,1,3,\n"
       "web6,v4,no check,,3,1,1,5,5,5,5,5,1,0,1,1,4,\n"
       "web6,mapped,DOWN,,,,,,,,,,1,0,1,1,5,\n"
       "web6,DIRECTOR,UP,,,3,4,4294967296,21474836487,18446744073709551615,1125899906842624,9,"
       "2,1,1,1,0,\n"},
      {"IPv6 over UDP, by mark in IPv6, an IPv6 server of an IPv4 service",
       "director dns6 [2001:db8::53]:53 UDP\n"
       "server ns [2001:db8:2::1]:53 check\n"
       "director tcp6 [2001:db8::53]:53\n"
       "director fw6 [::]\n"
       "server m [2001:db8:3::1]\n"
       "server m-as-v4 10.0.3.1\n"
       "director web 10.0.0.1:80\n"
       "server tun [2001:db8:1::9]:80 check\n",
       "dns6,ns,UP,,1,0,2,1,2,3,4,5,1,0,1,1,1,\n"
       "dns6,DIRECTOR,UP,,,0,2,4,4,4,4,4,1,0,1,1,0,\n"
       "tcp6,DIRECTOR,DOWN,,,,,,,,,,,,1,2,0,\n"
       "fw6,m,no check,,1,0,0,1,1,1,1,1,1,0,1,3,1,\n"
       "fw6,m-as-v4,no check,,,,,,,,,,1,0,1,3,2,\n"
       "fw6,DIRECTOR,UP,,,0,0,8,8,8,8,8,1,0,1,3,0,\n"
       "web,tun,UP,,1,1,0,3,3,3,3,3,1,0,1,4,1,\n"
       "web,DIRECTOR,UP,,,1,0,100,200,300,4000000000000,5000,1,0,1,4,0,\n"},
      {"bracketed text that is not IPv6 names nothing",
       "director bad [10.0.0.1]:80\n"
       "server a 10.0.1.1:80\n"
       "director web 10.0.0.1:80\n"
       "server b [10.0.1.1]:80 check\n"
       "server c [2001:db8:1::9]80 check\n",
       "bad,DIRECTOR,DOWN,,,,,,,,,,,,1,1,0,\n"
       "web,b,DOWN,,,,,,,,,,1,0,1,2,1,\n"
       "web,c,DOWN,,,,,,,,,,1,0,1,2,2,\n"
       "web,DIRECTOR,DOWN,,,0,0,100,200,300,4000000000000,5000,0,0,1,2,0,\n"},
  };
  // A new kernel per case keeps the request log and any table state from leaking between cases.
  for (const auto& c : cases) {
    ipvs::fake::Kernel k = make_kernel();
    EXPECT_EQ(report(k, c.file), std::string(kHeader) + c.want) << c.name;
  }
}

// Either flag makes the kernel unusable in its own way. Both must give a DOWN line with blank
// columns for every director and nothing for server lines.
TEST(Report, KernelUnreachableGivesMissingDirectorsOnly) {
  for (bool no_module : {false, true}) {
    ipvs::fake::Kernel k = make_kernel();
    (no_module ? k.no_ipvs : k.fail_all) = true;
    EXPECT_EQ(report(k, "director web 10.0.0.1:80\nserver a 10.0.1.1:80\ndirector fw\n"),
              std::string(kHeader) +
                  "web,DIRECTOR,DOWN,,,,,,,,,,,,1,1,0,\n"
                  "fw,DIRECTOR,DOWN,,,,,,,,,,,,1,2,0,\n")
        << no_module;
  }
}

TEST(Report, OneServiceAndOneDestinationRequestPerBlock) {
  ipvs::fake::Kernel k = make_kernel();
  report(k,
         "server early 10.0.1.1:80\n"
         "director web 10.0.0.1:80\n"
         "server a 10.0.1.1:80\n"
         "server b 10.0.1.2:80 check\n"
         "server missing 10.0.1.9:80 sorry\n"
         "server a-again 10.0.1.1:80\n"
         "director gone 10.9.9.9:80\n"
         "server b 10.0.1.1:80\n"
         "director dns 10.0.0.2:53 UDP\n"
         "server c 10.0.2.1:53\n"
         "director empty 10.0.0.4:80\n"
         "server d 10.0.1.1:80\n"
         "server e 10.0.1.2:80\n"
         "director fw 0.0.0.0:99\n"
         "director web6 [2001:db8::1]:443\n"
         "server a [2001:db8:1::1]:8443\n"
         "server b [2001:db8:1::2]\n"
         "director fw6 [::]:80 UDP\n"
         "director bad [x]\n"
         "server c 10.0.1.1:80\n"
         "director web-again 10.0.0.1:80\n"
         "server a 10.0.1.1:80\n");
  // The family request comes first and only once. The second web block asks for its service and
  // dests again instead of reusing the first block's answer.
  const std::vector<std::string> want = {
      "family IPVS",
      "service TCP 10.0.0.1:80",
      "dests TCP 10.0.0.1:80",
      "service TCP 10.9.9.9:80",
      "service UDP 10.0.0.2:53",
      "dests UDP 10.0.0.2:53",
      "service TCP 10.0.0.4:80",
      "dests TCP 10.0.0.4:80",
      "service fwmark 5 inet",
      "service TCP [2001:db8::1]:443",
      "dests TCP [2001:db8::1]:443",
      "service fwmark 7 inet6",
      "service TCP 10.0.0.1:80",
      "dests TCP 10.0.0.1:80",
  };
  EXPECT_EQ(k.requests, want);
  // The fake sets bad_request when a request it received was malformed.
  EXPECT_FALSE(k.bad_request);
}

// Every server line of a block reports the list as the kernel gave it at the
// block's one destination request, however the table changes afterwards; the
// next block asks again and sees the change.
TEST(Report, ServerLinesReportTheBlocksOneAnswer) {
  // Calls report_line directly with one state and one session, so the table can change between two
  // server lines of the same block.
  ipvs::fake::Kernel k = make_kernel();
  ipvs::Session ks = k.session();
  DirectorState s;
  std::string out;
  auto line = [&](std::string_view text) { report_line(s, ks, text, out); };
  line("director web 10.0.0.1:80");
  line("server b 10.0.1.2:80 check");
  // 10.0.1.1 goes, 10.0.1.2 gets a new weight, and a new server comes.
  ipvs::fake::Service& web = k.services[0];
  web.dests.erase(web.dests.begin() + 1);
  web.dests[0].weight = 9;
  web.dests.pop_back();
  web.dests.insert(web.dests.begin(), ipvs::fake::dest("10.0.1.3", 80, 4, 0, 0, {}));
  // Still found, with its old weight 5, because the block's dests were fetched at "server b"
  // before the change.
  line("server a 10.0.1.1:80 check");
  line("server b2 10.0.1.2:80");
  // DOWN although the kernel now has it: the block's list predates the insert. The summary's act
  // count of 3 is b, a and b2.
  line("server new 10.0.1.3:80 check");
  // The new block is director 2 and fetches dests again. Now a is missing and new is UP with
  // weight 4.
  line("director web 10.0.0.1:80");
  line("server a 10.0.1.1:80 check");
  line("server new 10.0.1.3:80 check");
  report_end(s, out);
  EXPECT_EQ(out,
            "web,b,UP,,2,3,4,10,20,30,40,50,1,0,1,1,1,\n"
            "web,a,UP,,5,1,2,1,2,3,4,5,1,0,1,1,2,\n"
            "web,b2,no check,,2,3,4,10,20,30,40,50,1,0,1,1,3,\n"
            "web,new,DOWN,,,,,,,,,,1,0,1,1,4,\n"
            "web,DIRECTOR,UP,,,7,10,100,200,300,4000000000000,5000,3,0,1,1,0,\n"
            "web,a,DOWN,,,,,,,,,,1,0,1,2,1,\n"
            "web,new,UP,,4,0,0,0,0,0,0,0,1,0,1,2,2,\n"
            "web,DIRECTOR,UP,,,0,0,100,200,300,4000000000000,5000,1,0,1,2,0,\n");
}

// The lines against printf formats, at the ends of each range: the
// appliance's, with stot, pin and pout as wide as the byte counters.
TEST(ReportLines, MatchThePrintfFormats) {
  // Ranges are checked at their ends: weight is signed, connection counts and ordinals unsigned
  // 32-bit, counters unsigned 64-bit, and act, bck and sid are unsigned fields printed as signed.
  struct Case {
    int32_t weight;
    uint32_t u32;
    uint64_t u64;
    uint32_t count;  // printed signed
  } cases[] = {{0, 0, 0, 0},
               {-1, UINT32_MAX, UINT64_MAX, 0x80000000u},
               {INT32_MAX, 12345, 1ull << 33, UINT32_MAX}};
  for (const auto& c : cases) {
    char want[512];
    ipvs::Dest d{};
    d.weight = c.weight;
    d.activeconns = d.inactconns = c.u32;
    d.stats = ipvs::fake::stats(c.u64, c.u64, c.u64, c.u64, c.u64);
    const auto ll = static_cast<unsigned long long>(c.u64);
    // 0x80000000 must print as -2147483648 and UINT32_MAX as -1, matching %d of the same bits.
    const int sc = static_cast<int32_t>(c.count);
    std::snprintf(want, sizeof want, "%s,%s,%s,,%d,%u,%u,%llu,%llu,%llu,%llu,%llu,%d,%d,1,%u,%d,\n",
                  "d", "s", "UP", c.weight, c.u32, c.u32, ll, ll, ll, ll, ll, 1, 0, c.u32, sc);
    // With check on and sorry off, the line reads UP with act 1 and bck 0.
    EXPECT_EQ(found_server_line("d", "s", true, false, d, c.u32, c.count), want) << c.u32;
    // With check off and sorry on, the line reads "no check" with act 0 and bck 1, and all ten
    // value columns are blank.
    std::snprintf(want, sizeof want, "%s,%s,%s,,,,,,,,,,%d,%d,1,%u,%d,\n", "d", "s", "no check", 0,
                  1, c.u32, sc);
    EXPECT_EQ(missing_server_line("d", "s", false, true, c.u32, c.count), want) << c.u32;
    DirectorState s;
    s.director_name = "d";
    s.director_number = c.u32;
    s.active_conns_sum = s.inactive_conns_sum = c.u32;
    s.active_count = s.backup_count = c.count;
    // director_summary_line reads stats from service_entry, so it must hold a value. No server was
    // marked up, so the status is DOWN.
    s.service_entry = ipvs::Service{};
    s.service_entry->stats = d.stats;
    std::snprintf(want, sizeof want,
                  "%s,DIRECTOR,%s,,,%u,%u,%llu,%llu,%llu,%llu,%llu,%d,%d,1,%u,0,\n", "d", "DOWN",
                  c.u32, c.u32, ll, ll, ll, ll, ll, sc, sc, c.u32);
    EXPECT_EQ(director_summary_line(s), want) << c.u32;
    // A missing director leaves every value column and act and bck blank. Only the constant 1, the
    // ordinal and 0 are printed.
    std::snprintf(want, sizeof want, "%s,DIRECTOR,DOWN,,,,,,,,,,,,1,%u,0,\n", "d", c.u32);
    EXPECT_EQ(missing_director_line("d", c.u32), want) << c.u32;
  }
}

// gtest builds a new fixture for each test, so every test gets a new kernel, a new temporary
// directory and a new output stream.
struct RunTest : ::testing::Test {
  std::string dir;
  ipvs::fake::Kernel k = make_kernel();
  char* buf = nullptr;
  size_t size = 0;
  FILE* out = nullptr;

  void SetUp() override {
    char tmpl[] = "/tmp/ipvs-stats-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // open_memstream updates buf and size only at fflush or fclose, which is why run_with flushes
    // before output is read.
    out = open_memstream(&buf, &size);
  }
  void TearDown() override {
    // Closing the stream before freeing buf matches open_memstream's rules: buf belongs to the
    // caller only once the stream is closed.
    if (out) std::fclose(out);
    std::free(buf);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Always the same path, overwritten in each call, so a loop of cases reuses one file.
  std::string write_file(const std::string& text) {
    std::string path = dir + "/director.conf";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path;
  }
  int run_with(std::vector<const char*> args) {
    int status = run(static_cast<int>(args.size()), args.data(), k.channel(), out);
    std::fflush(out);
    return status;
  }
  std::string printed() const { return std::string(buf, size); }
  // Starting a new stream makes `size` count only the next run's output, which the bounds test
  // compares exactly.
  void reset_output() {
    std::fclose(out);
    std::free(buf);
    buf = nullptr;
    size = 0;
    out = open_memstream(&buf, &size);
  }
};

TEST_F(RunTest, ExitStatusAndOutput) {
  EXPECT_EQ(run_with({"ipvs-stats"}), 0);
  EXPECT_EQ(printed(), "");
  EXPECT_EQ(run_with({"ipvs-stats", "/nonexistent/director.conf"}), 1);
  EXPECT_EQ(printed(), "");
  // Opened for writing too: a directory can be read but not opened "r+".
  EXPECT_EQ(run_with({"ipvs-stats", dir.c_str()}), 1);
  EXPECT_EQ(printed(), "");
  // Both failed opens made no kernel request: the family is asked for only after the file opens.
  EXPECT_TRUE(k.requests.empty());

  // The longest line there may be: 4095 bytes and its line feed.
  const std::string text = "director web 10.0.0.1:80\nserver a 10.0.1.1:80 check\r\n\n" +
                           std::string(4095, 'x') + "\ndirector gone 10.9.9.9:80\nserver b";
  const std::string path = write_file(text);
  // Arguments after argv[1] are ignored. The output must equal report_text's for the same text,
  // including the 4095-byte line that names nothing and the final "server b" without a line feed.
  EXPECT_EQ(run_with({"ipvs-stats", path.c_str(), "ignored"}), 0);
  // A second kernel, because report would otherwise add its own requests to k's log, which the
  // next check reads.
  ipvs::fake::Kernel k2 = make_kernel();
  EXPECT_EQ(printed(), report(k2, text));
  // The family is asked for once the file is open, and only then.
  EXPECT_EQ(k.requests.front(), "family IPVS");
}

// What the file can make the report read is bounded: a line longer than
// 4096 bytes (its line feed counted) or a file larger than 16 MiB ends the
// report with status 3 where it stands, never a report that looks whole.
TEST_F(RunTest, DirectorFileBeyondItsBoundsEndsWithStatus3) {
  const std::string head = "director gone 10.9.9.9:80\ndirector web 10.0.0.1:80\n";
  const std::string gone = "gone,DIRECTOR,DOWN,,,,,,,,,,,,1,1,0,\n";
  // web has no server lines, so its summary has 0,0 sums and DOWN. It is printed only at end of
  // file, so any case ending early lacks it while gone's line, closed by web's director line,
  // remains.
  const std::string web = "web,DIRECTOR,DOWN,,,0,0,100,200,300,4000000000000,5000,0,0,1,2,0,\n";
  // Short lines up to `size` bytes in all.
  auto lines_of = [](size_t total) {
    // Each "# x.yz\n" is a 7-byte comment line. Adding one only while 8 bytes remain leaves 1 to 7
    // bytes for the last line. For a total of 20, two lines make 14 bytes, then 5 '#' and a line
    // feed make 20.
    std::string t;
    while (t.size() + 8 <= total) t += "# x.yz\n";
    // Pads to exactly `total` bytes, so the file lands on kMaxFileBytes or one byte past it.
    return t + std::string(total - t.size() - 1, '#') + "\n";
  };
  struct Case {
    const char* name;
    std::string text;
    int status;
    std::string want;  // after the header
  } cases[] = {
      {"a line of 4095 bytes and its line feed", head + std::string(4095, ' ') + "\n", 0,
       gone + web},
      {"a line of 4096 bytes and its line feed", head + std::string(4096, ' ') + "\nserver a\n", 3,
       gone},
      {"a last line of 4095 bytes without a line feed", head + std::string(4095, 'x'), 0,
       gone + web},
      {"a last line of 4096 bytes without a line feed", head + std::string(4096, 'x'), 3, gone},
      {"an endless line without a line feed", head + std::string(1 << 20, 'x'), 3, gone},
      {"a file of the largest size", head + lines_of(kMaxFileBytes - head.size()), 0, gone + web},
      {"a file one byte larger", head + lines_of(kMaxFileBytes - head.size() + 1), 3, gone},
  };
  for (const auto& c : cases) {
    // Each case starts with empty output.
    reset_output();
    const std::string path = write_file(c.text);
    const int status = run_with({"ipvs-stats", path.c_str()});
    EXPECT_EQ(status, c.status) << c.name;
    // Compares only as much as both sides have, so a longer or shorter output shows up in the size
    // check below rather than as a long string mismatch.
    EXPECT_EQ(printed().substr(0, std::min(size, kHeader.size() + c.want.size())),
              std::string(kHeader) + c.want)
        << c.name;
    // Exact size, so an early stop may print nothing past gone's line: no partial web line and no
    // summary.
    EXPECT_EQ(size, kHeader.size() + c.want.size()) << c.name;
  }
}

// A device that never ends a line: the report stops at the bound.
TEST_F(RunTest, EndlessDeviceEndsWithStatus3) {
  // /dev/zero sends NUL bytes without ever a line feed, so the line limit stops it with status 3
  // and only the header printed.
  EXPECT_EQ(run_with({"ipvs-stats", "/dev/zero"}), 3);
  EXPECT_EQ(printed(), kHeader);
}

TEST_F(RunTest, NulByteEndsTheLine) {
  // Explicit length 30, so the string keeps the NUL and " UDP" after it. The output shows web
  // found over TCP: the bytes after the NUL up to the line feed are not read as tokens.
  const std::string path = write_file(std::string("director web 10.0.0.1:80\0 UDP\n", 30));
  EXPECT_EQ(run_with({"ipvs-stats", path.c_str()}), 0);
  EXPECT_EQ(printed(), std::string(kHeader) +
                           "web,DIRECTOR,DOWN,,,0,0,100,200,300,4000000000000,5000,0,0,1,1,0,\n");
}

}  // namespace
}  // namespace ipvs_stats
