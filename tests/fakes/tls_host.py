#!/usr/bin/env python3
"""A stand-in for outside https hosts, on 127.0.0.1 only.

Usage: tls_host.py <folder>. Makes a throw-away authority with Debian's
openssl in <folder> (ca.pem, trusted by nobody but the test that reads it)
and a certificate for api.example.test, cdn.example.test, other.test and
127.0.0.1, then prints "PORT <n>" once it listens. Tests send those names
here with the client's connect-to override.

  /echo             {"method","host","path","headers","body"} of the request
  /hops/<n>?to=<h>  302 to https://<h>/hops/<n-1>?to=<h> until n is 0, then "end"
  /redirect?to=<u>  302 to <u>
  /big              30,000,000 bytes of "x"
  /_log             {"requests": ["GET api.example.test /echo", ...]} (not itself)
"""
import json
import os
import ssl
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

NAMES = ["api.example.test", "cdn.example.test", "other.test"]
BIG = 30_000_000

log = []
log_lock = threading.Lock()


def make_certificates(folder):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder, capture_output=True)

    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *curve, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=Tessary test authority",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *curve, "-keyout", "host.key", "-out", "host.csr", "-subj", "/CN=" + NAMES[0])
    with open(os.path.join(folder, "host.ext"), "w") as f:
        f.write("subjectAltName=" + ",".join(["DNS:" + n for n in NAMES] + ["IP:127.0.0.1"]) + "\n")
        f.write("extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "host.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "host.pem", "-days", "2", "-extfile", "host.ext")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        n = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(n) if n else b""
        host = (self.headers.get("host") or "").split(":")[0]
        if url.path == "/_log":
            with log_lock:
                out = json.dumps({"requests": list(log)}).encode()
            return self.send(200, out, [("content-type", "application/json")])
        with log_lock:
            log.append("%s %s %s" % (self.command, host, url.path))
        if url.path == "/echo":
            out = json.dumps({"method": self.command, "host": host, "path": self.path,
                              "headers": {k.lower(): v for k, v in self.headers.items()},
                              "body": body.decode("utf-8", "replace")}).encode()
            return self.send(200, out, [("content-type", "application/json"), ("x-stand-in", "tls")])
        if url.path.startswith("/hops/"):
            left = int(url.path[6:])
            to = query.get("to", [host])[0]
            if left <= 0:
                return self.send(200, b"end")
            return self.send(302, b"", [("location", "https://%s/hops/%d?to=%s" % (to, left - 1, to))])
        if url.path == "/redirect":
            return self.send(302, b"", [("location", query.get("to", ["/"])[0])])
        if url.path == "/big":
            self.send_response(200)
            self.send_header("content-length", str(BIG))
            self.end_headers()
            chunk = b"x" * 1_000_000
            try:
                for _ in range(BIG // len(chunk)):
                    self.wfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
            return
        return self.send(404, b"no route")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


def main():
    folder = sys.argv[1]
    make_certificates(folder)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "host.pem"), os.path.join(folder, "host.key"))
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
