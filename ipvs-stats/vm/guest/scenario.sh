# The VM test's scenario, run by the guest's init in /payload: virtual
# services on IPv4 and IPv6 loopback addresses, traffic through them, then the report of
# ./ipvs-stats and ipvsadm's own listing of the same table, between markers
# that the host's checker reads.
set -u
ipvsadm -A -t 127.0.0.10:80 -s wrr
ipvsadm -a -t 127.0.0.10:80 -r 127.0.0.2:80 -w 3
ipvsadm -a -t 127.0.0.10:80 -r 127.0.0.3:80 -w 1
ipvsadm -A -u 127.0.0.11:53 -s wrr
ipvsadm -a -u 127.0.0.11:53 -r 127.0.0.4:53 -w 2
ipvsadm -a -u 127.0.0.11:53 -r 127.0.0.5:53 -w 5
ipvsadm -A -f 3 -s rr
ipvsadm -a -f 3 -r 127.0.0.6 -w 7
ipvsadm -a -f 3 -r 127.0.0.7 -w 0
ipvsadm -A -t 127.0.0.12:8080 -s rr
# IPv6: the same kinds of service on loopback addresses of its own, and an
# IPv4 service with an IPv6 real server, which IPVS allows when tunnelling.
for a in 2 3 4 5 6 10 11 20; do ip -6 addr add fd00::$a/128 dev lo; done
ipvsadm -A -t [fd00::10]:80 -s wrr
ipvsadm -a -t [fd00::10]:80 -r [fd00::2]:80 -w 3
ipvsadm -a -t [fd00::10]:80 -r [fd00::3]:80 -w 1
ipvsadm -A -u [fd00::11]:53 -s wrr
ipvsadm -a -u [fd00::11]:53 -r [fd00::4]:53 -w 2
ipvsadm -a -u [fd00::11]:53 -r [fd00::5]:53 -w 5
ipvsadm -A -f 11 -6 -s rr
ipvsadm -a -f 11 -6 -r fd00::6 -w 4
ipvsadm -A -t 127.0.0.16:80 -s rr
ipvsadm -a -t 127.0.0.16:80 -r [fd00::7]:80 -i -w 2

# The real servers are local, so each service's packets reach these
# listeners on the virtual address.
mkdir -p /www
echo "hello from the VM" >/www/index.html
httpd -p 80 -h /www
./vm-traffic udp-echo 127.0.0.11 53 &
./vm-traffic udp-echo fd00::11 53 &
sleep 1
failed=0
for i in 1 2 3 4 5 6 7 8 9 10 11 12; do
  wget -q -O /dev/null http://127.0.0.10/ || failed=1
done
./vm-traffic udp 127.0.0.11 53 9 || failed=1
./vm-traffic tcp 127.0.0.20 80 3 5 || failed=1
for i in 1 2 3 4 5 6 7 8; do
  wget -q -O /dev/null "http://[fd00::10]/" || failed=1
done
./vm-traffic udp fd00::11 53 7 || failed=1
./vm-traffic tcp fd00::20 80 11 4 || failed=1
# One connection stays open and idle, so that an active count shows.
sleep 600 | nc 127.0.0.10 80 >/dev/null &
[ "$failed" = 0 ] || echo "@@TRAFFIC-FAILED"
# The kernel's counters lag the traffic by up to about 2 s.
sleep 3

listing() {
  echo "@@BEGIN ipvsadm-stats$1"
  ipvsadm -L -n --stats --exact
  echo "@@END"
  echo "@@BEGIN ipvsadm-list$1"
  ipvsadm -L -n
  echo "@@END"
}
listing ""
echo "@@BEGIN ipvs-stats"
./ipvs-stats directors 2>/tmp/stderr
echo "@@STATUS $?"
echo "@@END"
echo "@@BEGIN ipvs-stats-stderr"
cat /tmp/stderr
echo "@@END"
listing "-after"

# A destination list that shrinks while ipvs-stats reads a block, fed
# through a pipe line by line: the director line asks for the service (3
# real servers); one goes before the first server line, which asks for the
# block's destination list: the kernel lists 2, and a server line without an
# address must match neither. Another goes after that request; the block's
# later server lines still report it as the kernel listed it then.
ipvsadm -A -t 127.0.0.14:80 -s rr
ipvsadm -a -t 127.0.0.14:80 -r 127.0.0.2:80 -w 4
ipvsadm -a -t 127.0.0.14:80 -r 127.0.0.3:80 -w 6
ipvsadm -a -t 127.0.0.14:80 -r 127.0.0.8:80 -w 8
mkfifo /tmp/shrink
echo "@@BEGIN shrink-report"
# Standard output is the console, a terminal: each line shows as it is made.
./ipvs-stats /tmp/shrink &
reporter=$!
exec 3>/tmp/shrink
sed -n 1p shrink >&3
sleep 2
ipvsadm -d -t 127.0.0.14:80 -r 127.0.0.8:80
sed -n 2p shrink >&3
sleep 2
# The table as the block's destination request saw it.
ipvsadm -L -n --stats --exact >/tmp/shrink-stats
ipvsadm -L -n >/tmp/shrink-list
ipvsadm -d -t 127.0.0.14:80 -r 127.0.0.3:80
sed -n '3,$p' shrink >&3
sleep 2
# The reporter holds the pipe open for writing too, so it never sees its end.
{ kill "$reporter"; wait "$reporter"; } 2>/dev/null
exec 3>&-
echo "@@END"
echo "@@BEGIN shrink-ipvsadm-stats"
cat /tmp/shrink-stats
echo "@@END"
echo "@@BEGIN shrink-ipvsadm-list"
cat /tmp/shrink-list
echo "@@END"
echo "@@BEGIN shrink-ipvsadm-list-end"
ipvsadm -L -n
echo "@@END"
