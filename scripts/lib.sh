# Shared by the scripts: paths and the loopback-only build settings.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="$(nproc)"

# Every host a test or demo build may contact lies on loopback. 127.0.0.9 has
# the stand-in service (tools/devservice) when it runs; tests listen for Sentry
# envelopes on 127.0.0.7:9800. The CA is the test one that scripts/setup makes.
LOOPBACK_SETTINGS=(
  -DTAVRIN_RESOLVERS=127.0.0.2,127.0.0.3
  -DTAVRIN_HOMEPAGE_ENDPOINT=https://127.0.0.9:8443/client.json
  -DTAVRIN_SENTRY_DSN=http://0123456789abcdef0123456789abcdef@127.0.0.7:9800/1
  -DTAVRIN_CA_BUNDLE="$ROOT/build-pki/ca.pem"
  -DTAVRIN_UI_CERT_EXCEPTION="127.0.0.9=$ROOT/build-pki/server.pem"
  -DTAVRIN_CHECK_HOST=127.0.0.9:8443
  -DTAVRIN_WEB_HOST=127.0.0.9:8443
  -DTAVRIN_SITE_LINK=https://127.0.0.9:8443/
)

# configure <build dir> [cmake args...]
configure() {
  local dir="$1"
  shift
  cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja "${LOOPBACK_SETTINGS[@]}" "$@" >/dev/null
}
