#!/usr/bin/env python3
"""devservice: a local stand-in of the Tavrin service's HTTPS endpoints, for
local runs and tests. Loopback only.

    devservice.py --state DIR [--host 127.0.0.9] [--port 8443] [--cert PEM --key PEM]

--port 0 takes a free port, which the "listening" line names.

Endpoints:
    GET  /client.json      the remote configuration: DIR/client.json when it
                           exists, else a built-in document whose
                           "current_ip_link" is this server's /myip;
                           status DIR/client.json-status (200)
    GET  /myip             the body of DIR/myip (default "203.0.113.7")
    GET  /update/<token>   the user's update link: the body of DIR/update
                           (default "updated"), status DIR/update-status (200)
    GET  /banner.png       the banner picture: DIR/banner.png, else our own
                           banner.png beside this script (840 x 130, drawn
                           from frontend/artwork/banner.svg), as image/png
    GET  /banner           the banner's link: a short Persian page (HTML)
    GET  /                 the DNS-check answer: DIR/check (default "0")
    POST /api/check-url    the URL check of {"url": ...}: by a word in the URL,
                           "blocked" -> {"status": "blocked"},
                           "unsupported" -> {"status": "not_supported"},
                           "unknown" -> {"status": "unknown"},
                           "fail" -> HTTP 500 (its body names a status all
                           the same); any other URL -> {"status":
                           DIR/check-url (default "supported")}

A file DIR/<name>-delay-ms delays the answer of that endpoint (client.json,
myip, update, check-url).
Files are read at every request, so answers change while it runs; write
them whole (write a temporary file, then rename it over).

Prints "listening https://HOST:PORT" once it accepts connections, one line
"METHOD PATH STATUS" per request (the update link's token left out, as it is
a credential) and "stopped" when SIGTERM or SIGINT ends it.
"""

import argparse
import http.server
import json
import os
import signal
import ssl
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BANNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "banner.png")

# What the banner's link opens in the user's browser.
BANNER_PAGE = """<!doctype html>
<html lang="fa" dir="rtl">
<head><meta charset="utf-8"><title>تاورین حرفه ای</title></head>
<body>
<h1>تاورین حرفه ای</h1>
<p>دسترسی پایدار به وبسایت ها و سرویس های تحریم شده.</p>
<p>(The local stand-in of the Tavrin service: this is where the banner leads.)</p>
</body>
</html>
""".encode()


def default_document(base):
    return {
        # What the page compares with its own version, 1.1.0: no update due.
        "current_version": "1.1.0",
        "min_version": "1.0.0",
        "update_link": base + "/download",
        "banner_image_url": base + "/banner.png",
        "banner_link": base + "/banner",
        "dynamic_ip_guide_link": base + "/guide/dynamic-ip",
        "ticketing_link": base + "/tickets",
        "purchase_link": base + "/purchase",
        "donation_link": base + "/donate",
        "free_dns": ["https://free-doh.tavrin.test/dns-query"],
        "free_dns_udp": ["127.0.0.2:53"],
        "pro_dns": ["https://pro-doh.tavrin.test/dns-query", "https://pro-doh2.tavrin.test/dns-query"],
        "pro_dns_udp": ["127.0.0.3:53"],
        "current_ip_link": base + "/myip",
        "version": {
            "windows": {"all": {"current_version": "1.1.0", "min_version": "1.0.0"}},
            "linux": {"all": {"current_version": "1.1.0", "min_version": "1.0.0"}},
        },
    }


# The URL check's answer (HTTP status, "status" in the body) by a word in the
# URL, so that a demo run can show every outcome; the first word found wins.
URL_ANSWERS = [
    ("blocked", 200, "blocked"),
    ("unsupported", 200, "not_supported"),
    ("unknown", 200, "unknown"),
    # The page must show its error line whatever such an answer holds.
    ("fail", 500, "supported"),
]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "devservice"

    def log_message(self, *args):
        pass  # one line per request of our own instead

    def state(self, name, default):
        try:
            with open(os.path.join(self.server.state_dir, name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return default

    def delay(self, name):
        text = self.state(name + "-delay-ms", b"0").strip()
        try:
            ms = int(text)
        except ValueError:
            ms = 0
        if ms > 0:
            time.sleep(ms / 1000)

    def answer(self, status, body, content_type="text/plain; charset=utf-8", shown=None):
        self.send_response(status)
        self.cors()
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        print(f"{self.command} {shown or self.path.split('?')[0]} {status}", flush=True)

    def cors(self):
        # The page comes from the application's own origin, so these are
        # cross-origin requests; any origin may ask a loopback stand-in.
        self.send_header("Access-Control-Allow-Origin", self.headers.get("Origin") or "*")
        self.send_header("Vary", "Origin")

    def do_OPTIONS(self):
        self.send_response(204)
        self.cors()
        self.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
        self.send_header("Access-Control-Allow-Headers", "Content-Type")
        self.send_header("Access-Control-Max-Age", "600")
        self.send_header("Content-Length", "0")
        self.end_headers()
        print(f"OPTIONS {self.path.split('?')[0]} 204", flush=True)

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/client.json":
            base = f"https://{self.server.public_host}:{self.server.server_port}"
            self.delay("client.json")
            doc = self.state("client.json", None)
            if doc is None:
                doc = json.dumps(default_document(base), indent=2).encode()
            try:
                status = int(self.state("client.json-status", b"200").strip())
            except ValueError:
                status = 200
            self.answer(status, doc, "application/json")
        elif path == "/myip":
            self.delay("myip")
            self.answer(200, self.state("myip", b"203.0.113.7"))
        elif path.startswith("/update/"):
            self.delay("update")
            try:
                status = int(self.state("update-status", b"200").strip())
            except ValueError:
                status = 200
            self.answer(status, self.state("update", b"updated"), shown="/update")
        elif path == "/banner.png":
            picture = self.state("banner.png", None)
            if picture is None:
                with open(BANNER, "rb") as f:
                    picture = f.read()
            self.answer(200, picture, "image/png")
        elif path == "/banner":
            self.answer(200, BANNER_PAGE, "text/html; charset=utf-8")
        elif path == "/":
            self.answer(200, self.state("check", b"0"))
        else:
            self.answer(404, b"not found\n")

    def do_POST(self):
        path = self.path.split("?")[0]
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        if path != "/api/check-url":
            self.answer(404, b"not found\n")
            return
        try:
            url = json.loads(body or b"null")["url"]
            if not isinstance(url, str):
                raise TypeError
        except (ValueError, KeyError, TypeError):
            self.answer(400, b'{"error":"bad request"}', "application/json")
            return
        self.delay("check-url")
        code, status = next(((c, s) for word, c, s in URL_ANSWERS if word in url.lower()),
                            (200, None))
        if status is None:
            status = self.state("check-url", b"supported").decode().strip()
        self.answer(code, json.dumps({"url": url, "status": status}).encode(), "application/json")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description="local stand-in of the Tavrin service")
    parser.add_argument("--state", required=True, help="folder of the answers to give")
    parser.add_argument("--host", default="127.0.0.9")
    parser.add_argument("--port", type=int, default=8443)
    parser.add_argument("--cert", default=os.path.join(ROOT, "build-pki", "server.pem"))
    parser.add_argument("--key", default=os.path.join(ROOT, "build-pki", "server.key"))
    args = parser.parse_args()

    if not (args.host.startswith("127.") or args.host in ("::1", "localhost")):
        sys.exit("devservice: loopback addresses only")
    os.makedirs(args.state, exist_ok=True)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["http/1.1"])

    if ":" in args.host:
        Server.address_family = __import__("socket").AF_INET6
    server = Server((args.host, args.port), Handler)
    # The handshake happens in each connection's own thread, not in accept(),
    # so a client that never speaks cannot stall the others.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    server.state_dir = args.state
    server.public_host = f"[{args.host}]" if ":" in args.host else args.host

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print(f"listening https://{server.public_host}:{server.server_port}", flush=True)
    server.serve_forever(poll_interval=0.2)
    server.server_close()
    print("stopped", flush=True)


if __name__ == "__main__":
    main()
