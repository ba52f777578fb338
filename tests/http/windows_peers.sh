#!/usr/bin/env bash
# The real peers of the Windows build's suites, whose test programs run under
# Wine and cannot start Linux programs themselves: CTest starts them once
# before those suites and stops them after (by PID), and the suites read their
# logs from STATE. The same peers as tests/http/peers_posix.cpp starts on Linux:
# dnsmasq on 127.0.0.2:53 and 127.0.0.3:53, nginx with TLS and HTTP/2 on port
# 8443 of 127.0.0.1, 127.0.0.9 and ::1; and the stand-in service
# (tools/devservice) on 127.0.0.9:8444, its answers in STATE/devservice, its
# log STATE/devservice.log. nginx hands the test build's homepage document,
# https://127.0.0.9:8443/client.json, to the stand-in service unless a suite
# has put a client.json of its own in nginx's folder. All on loopback.
#
#   windows_peers.sh start STATE PKI_DIR
#   windows_peers.sh stop STATE
set -euo pipefail

action="$1"
state="$2"
port=8443

# Ends the peers and waits until they are gone, so that a start right after
# finds their ports free.
stop() {
  local pidfile pids=()
  for pidfile in "$state"/*.pid; do
    [ -f "$pidfile" ] || continue
    pids+=("$(cat "$pidfile")")
    kill "${pids[-1]}" 2>/dev/null || true
    rm -f "$pidfile"
  done
  local pid
  for pid in "${pids[@]}"; do
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
  done
}

case "$action" in
  stop)
    stop
    exit 0
    ;;
  start) ;;
  *)
    echo "usage: $0 start STATE PKI_DIR | stop STATE" >&2
    exit 2
    ;;
esac

pki="$3"
stop
rm -rf "$state"
mkdir -p "$state/www" "$state/tmp" "$state/devservice"
devservice_port=8444

addresses=(127.0.0.2 127.0.0.3)
for i in 0 1; do
  : >"$state/dns-$i.log"
  setsid /usr/sbin/dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --pid-file= --user=root --bind-interfaces --listen-address="${addresses[$i]}" --port=53 \
    --log-queries --log-facility="$state/dns-$i.log" --cache-size=0 --local=/test/ \
    --address=/tavrin.test/127.0.0.1 --address=/v6.test/::1 </dev/null >"$state/dns-$i.out" 2>&1 &
  echo $! >"$state/dns-$i.pid"
done

user=""
[ "$(id -u)" = 0 ] && user="user root;"
cat >"$state/nginx.conf" <<CONF
$user
worker_processes 1;
error_log $state/error.log;
events { worker_connections 64; }
http {
  log_format peer '\$connection \$server_protocol \$host \$request_uri \$status';
  access_log $state/access.log peer;
  client_body_temp_path $state/tmp/body;
  proxy_temp_path $state/tmp/proxy;
  fastcgi_temp_path $state/tmp/fastcgi;
  uwsgi_temp_path $state/tmp/uwsgi;
  scgi_temp_path $state/tmp/scgi;
  server {
    listen 127.0.0.1:$port ssl http2;
    listen 127.0.0.9:$port ssl http2;
    listen [::1]:$port ssl http2;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    root $state/www;
    location = /ok { default_type text/plain; return 200 'hello'; }
    location = /empty { return 204; }
    location = /missing { return 404; }
    location = /hop { return 302 https://target.tavrin.test:$port/ok; }
    location = /loop { return 302 /loop; }
    location = /client.json { try_files /client.json @devservice; }
    location @devservice { proxy_pass https://127.0.0.9:$devservice_port; }
  }
}
CONF
: >"$state/access.log"
setsid /usr/sbin/nginx -p "$state" -c "$state/nginx.conf" -e "$state/error.log" \
  -g "daemon off; pid $state/nginx.master.pid;" </dev/null >"$state/nginx.out" 2>&1 &
echo $! >"$state/nginx.pid"

: >"$state/devservice.log"
setsid /usr/bin/python3 "$(dirname "$0")/../../tools/devservice/devservice.py" \
  --state "$state/devservice" --host 127.0.0.9 --port "$devservice_port" \
  --cert "$pki/server.pem" --key "$pki/server.key" </dev/null >"$state/devservice.log" 2>&1 &
echo $! >"$state/devservice.pid"

# Ready when both resolvers have said so, nginx takes connections and the
# stand-in service has said where it listens.
for _ in $(seq 200); do
  if grep -q "started, version" "$state/dns-0.log" "$state/dns-0.out" 2>/dev/null &&
    grep -q "started, version" "$state/dns-1.log" "$state/dns-1.out" 2>/dev/null &&
    grep -q "^listening https://127.0.0.9:$devservice_port$" "$state/devservice.log" &&
    (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
    exit 0
  fi
  sleep 0.05
done
echo "windows_peers.sh: the peers did not start" >&2
cat "$state"/*.out "$state/error.log" "$state/devservice.log" >&2 2>/dev/null || true
stop
exit 1
