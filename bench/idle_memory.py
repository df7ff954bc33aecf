#!/usr/bin/env python3
"""How much resident memory idle kept-alive connections cost the program.

Opens 1,000 connections to the desk that each fetch an app's 20 KB page and
then stay open, then 1,000 TLS connections to the hub that each fetch
/health and stay open, and prints the program's resident memory before and
after each step (goals: at most 8 MB for the desk's, 25 MB for the TLS
ones). Not a test.
    bench/idle_memory.py [connections]
TESSARY_BIN names the program (default: build/vellumark-tessary).
"""
import json, os, resource, shutil, socket, ssl, subprocess, sys, tempfile, time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
count = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
program = os.environ.get("TESSARY_BIN", os.path.join(root, "build", "vellumark-tessary"))
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

work = tempfile.mkdtemp()
hub_port, desk_port = 18799, 18796
home, data, apps = (os.path.join(work, d) for d in ("home", "data", "apps"))
for d in (home, data, os.path.join(apps, "bench")):
    os.makedirs(d)
with open(os.path.join(home, "config.json"), "w") as f:
    json.dump({"desk_port": desk_port, "library_port": 0, "port": hub_port, "relay": "",
               "tls": True, "auto_apps": False, "bind": "127.0.0.1", "apps_dir": apps,
               "check_updates": False}, f)
with open(os.path.join(apps, "bench", "plugin.json"), "w") as f:
    f.write('{"name":"Bench"}')
with open(os.path.join(apps, "bench", "index.html"), "w") as f:
    f.write("<!doctype html><html><body>\n")
    i = 0
    while f.tell() < 20400:
        f.write('<p class="row" id="r%d">Row %d of the bench page, some words to fill it.</p>\n' % (i, i))
        i += 1
    f.write("</body></html>\n")

env = dict(os.environ, HOME=work, CORVANE_HOME=home, CORVANE_DATA=data,
           VELLUMARK_AGENT_FEED="none:")
proc = subprocess.Popen([program, "--headless"], env=env, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)


def rss_mb():
    with open("/proc/%d/status" % proc.pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def fetch(sock, path, host):
    sock.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path, host)).encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise SystemExit("the connection closed early")
        buf += chunk
    head, _, body = buf.partition(b"\r\n\r\n")
    length = next(int(l.split(b":")[1]) for l in head.split(b"\r\n")
                  if l.lower().startswith(b"content-length:"))
    while len(body) < length:
        body += sock.recv(65536)
    if not head.startswith(b"HTTP/1.1 200"):
        raise SystemExit("unexpected answer: %r" % head[:80])


try:
    host = "bench.localhost:%d" % desk_port
    for _ in range(100):
        try:
            s = socket.create_connection(("127.0.0.1", desk_port))
            fetch(s, "/app/bench/", host)
            s.close()
            break
        except (OSError, SystemExit, StopIteration):
            time.sleep(0.1)
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    t = ctx.wrap_socket(socket.create_connection(("127.0.0.1", hub_port)))
    fetch(t, "/health", "127.0.0.1")
    t.close()
    time.sleep(1)

    base = rss_mb()
    print("program %s; %d connections of each kind" % (program, count))
    print("at rest:                     %7.1f MB" % base)
    plain = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", desk_port))
        fetch(s, "/app/bench/", host)
        plain.append(s)
    time.sleep(1)
    after_plain = rss_mb()
    print("desk, idle after the page:   %7.1f MB  (+%.1f MB, %.1f KB each; goal at most 8 MB)"
          % (after_plain, after_plain - base, (after_plain - base) * 1024 / count))
    tls = []
    for _ in range(count):
        t = ctx.wrap_socket(socket.create_connection(("127.0.0.1", hub_port)))
        fetch(t, "/health", "127.0.0.1")
        tls.append(t)
    time.sleep(1)
    after_tls = rss_mb()
    print("hub TLS, idle after /health: %7.1f MB  (+%.1f MB, %.1f KB each; goal at most 25 MB)"
          % (after_tls, after_tls - after_plain, (after_tls - after_plain) * 1024 / count))
finally:
    proc.terminate()
    proc.wait()
    shutil.rmtree(work, ignore_errors=True)
