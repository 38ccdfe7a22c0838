#!/usr/bin/env python3
"""check.py CONSOLE DIRECTORS SHRINK: checks the report that ipvs-stats printed in the
test VM against ipvsadm's listing of the same kernel table.

From the director file and ipvsadm's figures it builds the report that
ipvs-stats must print, line for line, and compares the two byte for byte.
Objects are matched by protocol, address and port (or firewall mark), never
by their place in the listing: the kernel lists the newest first.
SHRINK is the director file that the scenario fed through a pipe while real
servers went away: one between the service and the destination request,
one after the destination request, while the block was still being read.
Exits 0 when they agree, 1 otherwise, with the differences on stdout."""

import ipaddress
import re
import sys

HEADER = "# svname,drname,status,mode,weight,scur,sinact,stot,pin,pout,bin,bout,act,bck,pid,iid,sid,"


def sections(console):
    """The blocks between "@@BEGIN name" and "@@END" lines, by name."""
    found, name, lines = {}, None, []
    for line in console.splitlines():
        line = line.rstrip("\r")
        # The firmware's screen codes may stand before the first marker.
        if "@@BEGIN " in line:
            name, lines = line[line.index("@@BEGIN ") + len("@@BEGIN "):], []
        elif line == "@@END" and name is not None:
            found[name] = lines
            name = None
        elif name is not None:
            lines.append(line)
    return found


def parse_ipvsadm(lines, dest_fields):
    """{service key: (service fields, {dest "addr:port": dest fields})}, where a
    service key is ("TCP"|"UDP", "addr:port" or "[v6]:port"), ("FWM", "mark")
    or, for a firewall-mark service in IPv6 ("FWM  11 IPv6"), ("FWM6", "mark")."""
    table, current = {}, None
    for line in lines:
        words = line.split()
        if not words:
            continue
        if words[0] in ("TCP", "UDP", "FWM") and len(words) >= 2:
            if words[0] == "FWM" and len(words) > 2 and words[2] == "IPv6":
                current = ("FWM6", words[1])
                words = words[1:]
            else:
                current = (words[0], words[1])
            table[current] = (words[2:], {})
        elif words[0] == "->" and current is not None and re.match(r"^[\d\[]", words[1]):
            table[current][1][words[1]] = words[2:2 + dest_fields] if dest_fields else words[2:]
    return table


def endpoint(token):
    """ "a.b.c.d[:port]" or "[v6][:port]" -> ("addr:port" as ipvsadm shows it,
    whether the address is unspecified, the family); None for a bracketed
    text that is not IPv6. The port is 0 when there is none."""
    if token.startswith("["):
        close = token.find("]")
        rest = token[close + 1:] if close >= 0 else ""
        if close < 0 or (rest and not rest.startswith(":")):
            return None
        try:
            addr = ipaddress.IPv6Address(token[1:close])
        except ValueError:
            return None
        port = int(rest[1:] or 0)
        return f"[{addr.compressed}]:{port}", addr == ipaddress.IPv6Address("::"), 6
    addr, port = token.split(":", 1) if ":" in token else (token, "0")
    return f"{addr}:{int(port)}", addr == "0.0.0.0", 4


def tokens(line):
    return re.split(r"[ \t]+", line.strip(" \t"))[:31] if line.strip(" \t") else []


def expected_report(director_lines, stats, listing):
    out = [HEADER]
    block = None
    number = 0

    def close():
        if block is None:
            return
        if block["service"] is None:
            out.append(f"{block['name']},DIRECTOR,DOWN,,,,,,,,,,,,1,{block['iid']},0,")
            return
        s = block["service"]
        out.append(f"{block['name']},DIRECTOR,{'UP' if block['up'] else 'DOWN'},,,"
                   f"{block['scur']},{block['sinact']},{','.join(s)},"
                   f"{block['act']},{block['bck']},1,{block['iid']},0,")

    for line in director_lines:
        t = tokens(line)
        if not t:
            continue
        if t[0] == "director":
            close()
            number += 1
            ep = endpoint(t[2]) if len(t) > 2 else ("0.0.0.0:0", True, 4)
            if ep is None:
                key = None
            elif ep[1]:
                key = ("FWM" if ep[2] == 4 else "FWM6", str(number))
            else:
                key = ("UDP" if len(t) > 3 and t[3] == "UDP" else "TCP", ep[0])
            found = key in stats
            block = {"name": t[1], "iid": number, "key": key,
                     "service": stats[key][0] if found else None,
                     "sid": 0, "up": False, "act": 0, "bck": 0, "scur": 0, "sinact": 0}
        elif t[0] == "server":
            flags = []
            for word in t:
                if "#" in word:
                    break
                flags.append(word)
            sorry, check = "sorry" in flags, "check" in flags
            if block is None or block["service"] is None:
                continue
            block["sid"] += 1
            ep = endpoint(t[2]) if len(t) > 2 else ("0.0.0.0:0", True, 4)
            dest = ep[0] if ep is not None and not ep[1] else None
            head = f"{block['name']},{t[1] if len(t) > 1 else ''}"
            tail = f"{0 if sorry else 1},{1 if sorry else 0},1,{block['iid']},{block['sid']},"
            if dest is not None and dest in stats[block["key"]][1]:
                figures = stats[block["key"]][1][dest]
                _, weight, active, inactive = listing[block["key"]][1][dest]
                out.append(f"{head},{'UP' if check else 'no check'},,{weight},{active},{inactive},"
                           f"{','.join(figures)},{tail}")
                block["bck" if sorry else "act"] += 1
                block["scur"] += int(active)
                block["sinact"] += int(inactive)
                block["up"] = True
            else:
                if sorry:
                    block["bck"] += 1
                out.append(f"{head},{'DOWN' if check else 'no check'},,,,,,,,,,{tail}")
    close()
    return out


def compare(report, expected, what):
    if report == expected:
        return []
    lines = [f"ipvs-stats and ipvsadm disagree{what}:"]
    for i in range(max(len(report), len(expected))):
        got = report[i] if i < len(report) else "(no line)"
        want = expected[i] if i < len(expected) else "(no line)"
        mark = "  " if got == want else "! "
        lines.append(f"{mark}ipvs-stats: {got}")
        if got != want:
            lines.append(f"{mark}expected:   {want}")
    return lines


def check_shrink(found, shrink_lines):
    """The service had 3 real servers at the service request and 2 at the
    block's destination request, which its later server lines must still
    report after one more went; the report stops before its last director
    line's block, which ipvs-stats never closed (the pipe had no end)."""
    stats = parse_ipvsadm(found["shrink-ipvsadm-stats"], 5)
    listing = parse_ipvsadm(found["shrink-ipvsadm-list"], 0)
    end = parse_ipvsadm(found["shrink-ipvsadm-list-end"], 0)
    key = ("TCP", "127.0.0.14:80")
    if key not in stats or len(stats[key][1]) != 2:
        return ["the shrinking service does not have 2 real servers at the destination request"]
    if key not in end or len(end[key][1]) != 1:
        return ["the shrinking service does not have 1 real server left at the end"]
    expected = expected_report(shrink_lines, stats, listing)[:-1]
    return compare(found["shrink-report"], expected, " after real servers went")


def main():
    console = open(sys.argv[1], encoding="utf-8", errors="replace").read()
    director_lines = open(sys.argv[2], encoding="utf-8").read().split("\n")
    shrink_lines = open(sys.argv[3], encoding="utf-8").read().split("\n")
    found = sections(console)
    problems = []
    for name in ("ipvsadm-stats", "ipvsadm-list", "ipvs-stats", "ipvs-stats-stderr",
                 "ipvsadm-stats-after", "ipvsadm-list-after", "shrink-report",
                 "shrink-ipvsadm-stats", "shrink-ipvsadm-list", "shrink-ipvsadm-list-end"):
        if name not in found:
            problems.append(f"the console lacks the section {name}")
    if problems:
        print("\n".join(problems))
        return 1
    if "@@TRAFFIC-FAILED" in console:
        problems.append("some traffic in the VM got no answer")
    for name in ("ipvsadm-stats", "ipvsadm-list"):
        if found[name] != found[name + "-after"]:
            problems.append(f"the kernel's figures moved while the report was made ({name})")

    report = found["ipvs-stats"]
    if not report or report[-1] != "@@STATUS 0":
        problems.append(f"ipvs-stats did not exit with 0: {report[-1:] }")
    report = report[:-1]
    if found["ipvs-stats-stderr"]:
        problems.append(f"ipvs-stats wrote to standard error: {found['ipvs-stats-stderr']}")

    stats = parse_ipvsadm(found["ipvsadm-stats"], 5)
    listing = parse_ipvsadm(found["ipvsadm-list"], 0)
    # The test means something only if traffic went through every kind of service.
    for key, what in ((("TCP", "127.0.0.10:80"), "TCP"), (("UDP", "127.0.0.11:53"), "UDP"),
                      (("FWM", "3"), "firewall-mark"), (("TCP", "[fd00::10]:80"), "IPv6 TCP"),
                      (("UDP", "[fd00::11]:53"), "IPv6 UDP"),
                      (("FWM6", "11"), "IPv6 firewall-mark")):
        if key not in stats or not stats[key][1] or int(stats[key][0][0]) == 0:
            problems.append(f"no traffic went through the {what} service")
        elif "UDP" not in what and int(stats[key][0][2]) == 0:
            problems.append(f"the {what} service sent no answers")
    if not any(int(d[2]) > 0 for _, dests in listing.values() for d in dests.values()):
        problems.append("no real server has an active connection")

    problems += compare(report, expected_report(director_lines, stats, listing), "")
    problems += check_shrink(found, shrink_lines)
    if problems:
        print("\n".join(problems))
        return 1
    print(f"ipvs-stats agrees with ipvsadm on {len(report) - 1} lines, "
          f"and on {len(found['shrink-report']) - 1} after real servers went")
    return 0


if __name__ == "__main__":
    sys.exit(main())
