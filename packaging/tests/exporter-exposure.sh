# shellcheck shell=bash
# Who may ask the exporter (sourced by the package tests; needs pass, fail
# and readme-blocks.sh): with the README's ARGS it listens on 127.0.0.1
# alone, so a request from another address is refused; with its web
# configuration for a Prometheus on another host, made by the README's
# commands, a request without the password is answered 401, and the key and
# the configuration are not readable by nobody.

# exposure_check README ARGS_TEXT ROOT LOGS RUN...: in a network namespace
# that holds the monitoring host 192.0.2.5, Prometheus' host 192.0.2.7 and
# the appliance 192.0.2.10, the exporter of the README's ARGS line holding
# ARGS_TEXT, with files under ROOT ("" for this machine), run by RUN (e.g.
# chroot ROOT env ..., which execs the program); its output goes to the
# folder LOGS.
exposure_check() {
  local readme=$1 args_text=$2 root=$3 logs=$4 pid code
  shift 4
  local args remote
  read -r -a args <<<"$(readme_args "$readme" "$args_text")"
  [ ${#args[@]} -gt 0 ] || { fail "README: no ARGS line with $args_text"; return; }
  # The one address the README gives the exporter for a remote Prometheus.
  remote=$(grep -o '`--web.listen-address=192\.0\.2\.5:9116 --web.config.file=[^`]*`' "$readme" | tr -d '`')
  ip addr add 192.0.2.5/24 dev lo 2>/dev/null || true
  ip addr add 192.0.2.10/24 dev lo 2>/dev/null || true
  ip addr add 192.0.2.7/24 dev lo 2>/dev/null || true

  "$@" prometheus-snmp-exporter "${args[@]}" >"$logs/exposure.log" 2>&1 &
  pid=$!
  wait_up() { for _ in $(seq 100); do curl -ks -o /dev/null "$1" && return 0; sleep 0.1; done; return 1; }
  if wait_up http://127.0.0.1:9116/; then
    code=$(curl -s -o /dev/null -w '%{http_code}' --interface 192.0.2.10 \
             'http://192.0.2.5:9116/snmp?target=192.0.2.10&module=appliance' || true)
    [ "$code" = 000 ] && pass "the exporter as ARGS has it: a request from 192.0.2.10 is refused" \
      || fail "the exporter as ARGS has it answers 192.0.2.10: HTTP $code"
  else
    fail "the exporter with the README's ARGS does not start: $(cat "$logs/exposure.log")"
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true

  # The README's commands for a Prometheus elsewhere, the password typed
  # twice (htpasswd reads it from standard input when that is no terminal).
  local pw=exporter-password-3 web
  if ! printf '%s\n%s\n' "$pw" "$pw" | "$@" bash -e -c "$(readme_block "$readme" 'cd /etc/prometheus')" \
         >"$logs/web.out" 2>&1; then
    fail "the README's web configuration commands: $(cat "$logs/web.out")"; return
  fi
  for web in snmp-exporter.key snmp-exporter-web.yml; do
    if "$@" runuser -u nobody -- cat "/etc/prometheus/$web" >/dev/null 2>&1; then
      fail "nobody reads /etc/prometheus/$web"
    else
      pass "/etc/prometheus/$web: $("$@" stat -c '%a %U:%G' "/etc/prometheus/$web"), nobody cannot read it"
    fi
  done
  [ -n "$remote" ] || { fail "README: no --web.listen-address for a remote Prometheus"; return; }
  # shellcheck disable=SC2206 # the README's words
  "$@" prometheus-snmp-exporter ${args[@]/--web.listen-address=*/$remote} >"$logs/exposure.log" 2>&1 &
  pid=$!
  local url='https://192.0.2.5:9116/snmp?target=192.0.2.10&module=appliance' tls=(--cacert "$root/etc/prometheus/snmp-exporter.crt")
  if wait_up https://192.0.2.5:9116/; then
    code=$(curl -s -o /dev/null -w '%{http_code}' --interface 192.0.2.10 "${tls[@]}" "$url" || true)
    [ "$code" = 401 ] && pass "behind its web configuration: no password, HTTP 401" || fail "no password: HTTP $code"
    code=$(curl -s -o /dev/null -w '%{http_code}' --interface 192.0.2.10 "${tls[@]}" -u prometheus:wrong-password-4 "$url" || true)
    [ "$code" = 401 ] && pass "behind its web configuration: a wrong password, HTTP 401" || fail "a wrong password: HTTP $code"
    code=$(curl -s -o /dev/null -w '%{http_code}' --interface 192.0.2.10 "http://192.0.2.5:9116/metrics" || true)
    [ "$code" != 200 ] && pass "behind its web configuration: no plain HTTP (HTTP $code)" || fail "plain HTTP answers 200"
    # Prometheus' side: the password in its file, typed, as the README makes it.
    local pass_file=/etc/prometheus/snmp-exporter.pass
    printf '%s\n' "$pw" | "$@" bash -e -c "$(readme_block "$readme" "install -m 640 -o root -g prometheus /dev/null $pass_file")" \
      >"$logs/pass.out" 2>&1 || fail "the README's commands for the password file: $(cat "$logs/pass.out")"
    if [ "$(cat "$root$pass_file")" = "$pw" ] && ! "$@" runuser -u nobody -- cat "$pass_file" >/dev/null 2>&1; then
      pass "$pass_file: the password typed, $("$@" stat -c '%a %U:%G' "$pass_file"), nobody cannot read it"
    else
      fail "$pass_file: $("$@" stat -c '%a %U:%G' "$pass_file")"
    fi
    code=$(curl -s -o /dev/null -w '%{http_code}' --interface 192.0.2.7 "${tls[@]}" -u "prometheus:$(cat "$root$pass_file")" \
             https://192.0.2.5:9116/metrics || true)
    [ "$code" = 200 ] && pass "Prometheus' user with the certificate and the password: HTTP 200" \
      || fail "Prometheus' user: HTTP $code: $(cat "$logs/exposure.log")"
  else
    fail "the exporter behind its web configuration does not start: $(cat "$logs/exposure.log")"
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
