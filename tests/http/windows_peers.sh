#!/usr/bin/env bash
# The HTTP suites' real peers for the Windows build, whose test programs run
# under Wine and cannot start Linux programs themselves: CTest starts them once
# before those suites and stops them after (by PID), and the suites read their
# logs from STATE. The same peers as tests/http/peers.cpp starts on Linux:
# dnsmasq on 127.0.0.2:53 and 127.0.0.3:53, nginx with TLS and HTTP/2 on port
# 8443 of 127.0.0.1, 127.0.0.9 and ::1, all on loopback.
#
#   windows_peers.sh start STATE PKI_DIR
#   windows_peers.sh stop STATE
set -euo pipefail

action="$1"
state="$2"
port=8443

stop() {
  local pidfile
  for pidfile in "$state"/*.pid; do
    [ -f "$pidfile" ] || continue
    kill "$(cat "$pidfile")" 2>/dev/null || true
    rm -f "$pidfile"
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
mkdir -p "$state/www" "$state/tmp"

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
  }
}
CONF
: >"$state/access.log"
setsid /usr/sbin/nginx -p "$state" -c "$state/nginx.conf" -e "$state/error.log" \
  -g "daemon off; pid $state/nginx.master.pid;" </dev/null >"$state/nginx.out" 2>&1 &
echo $! >"$state/nginx.pid"

# Ready when both resolvers have said so and nginx takes connections.
for _ in $(seq 200); do
  if grep -q "started, version" "$state/dns-0.log" "$state/dns-0.out" 2>/dev/null &&
    grep -q "started, version" "$state/dns-1.log" "$state/dns-1.out" 2>/dev/null &&
    (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
    exit 0
  fi
  sleep 0.05
done
echo "windows_peers.sh: the peers did not start" >&2
cat "$state"/*.out "$state/error.log" >&2 2>/dev/null || true
stop
exit 1
