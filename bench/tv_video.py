"""Run by bench/tv_video.sh inside a network namespace of its own:
  tv_video.py PROGRAM RELAY_STANDIN ROUNDS"""

import base64
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PROGRAM, RELAY, ROUNDS = sys.argv[1], sys.argv[2], int(sys.argv[3])
HOME_ADDR = "10.200.0.1"
SIZE = 1 << 30
RANGES = 64
IDENTITY = '{"hub_id":"testhub234567abc","key":"QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI"}'
TOKEN = "j3KM8Z2jZNy_4h4KJxKBif1ci-cF271X31n1OdiSrk0"


def sh(*cmd):
    subprocess.run(cmd, check=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def network():
    sh("ip", "link", "set", "lo", "up")
    sh("ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1")
    sh("ip", "addr", "add", HOME_ADDR + "/24", "dev", "v0")
    sh("ip", "link", "set", "v1", "up")
    sh("ip", "link", "set", "v0", "up")
    sh("ip", "route", "add", "default", "dev", "v0")


def curl_cfg(path, url, ranges):
    """A curl config: the whole file, or RANGES ranges, all to /dev/null."""
    # "next" starts a section afresh: each carries its own options.
    common = 'url = "%s"\noutput = "/dev/null"\nsilent\nshow-error\nnoproxy = "*"\nwrite-out = "%%{size_download}\\n"\n' % url
    with open(path, "w") as f:
        if not ranges:
            f.write(common)
            return
        piece = SIZE // RANGES
        for i in range(RANGES):
            if i:
                f.write("next\n")
            f.write(common + 'range = "%d-%d"\n' % (i * piece, (i + 1) * piece - 1))


def fetch(cfg):
    """MB/s of one curl run of the config (one connection)."""
    t = time.perf_counter()
    r = subprocess.run(["curl", "-K", cfg],
                       capture_output=True, text=True, check=True)
    took = time.perf_counter() - t
    got = sum(int(x) for x in r.stdout.split())
    if got != SIZE:
        raise SystemExit("curl fetched %d bytes, not %d (%s: %s)" % (got, SIZE, cfg, r.stdout.split()[:3]))
    return SIZE / took / 1e6


def main():
    network()
    work = tempfile.mkdtemp(prefix="tv-bench-")
    os.chmod(work, 0o755)
    procs = []
    try:
        relay = subprocess.Popen([RELAY], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        procs.append(relay)
        relay_url = json.loads(relay.stdout.readline())["url"]
        for d in ("home", "data", "apps"):
            os.makedirs(os.path.join(work, d))
        hub_port, desk_port = free_port(), free_port()
        with open(os.path.join(work, "home/config.json"), "w") as f:
            json.dump({"desk_port": desk_port, "port": hub_port, "bind": "127.0.0.1", "library_port": 0,
                       "relay": relay_url, "tls": False, "apps_dir": os.path.join(work, "apps"),
                       "auto_apps": False, "check_updates": False}, f)
        with open(os.path.join(work, "home/identity.json"), "w") as f:
            f.write(IDENTITY)
        env = {"HOME": work, "CORVANE_HOME": work + "/home", "CORVANE_DATA": work + "/data",
               "VELLUMARK_AGENT_FEED": "none:", "TMPDIR": work, "PATH": "/usr/bin:/bin:/usr/sbin"}
        prog = subprocess.Popen([PROGRAM, "--headless"], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        procs.append(prog)
        up = threading.Event()

        def read():
            for line in prog.stdout:
                if "apps: http" in line:
                    up.set()
        threading.Thread(target=read, daemon=True).start()
        if not up.wait(60):
            raise SystemExit("the program did not start")
        key = base64.urlsafe_b64encode(bytes(32)).decode().rstrip("=")
        subprocess.run(["curl", "-sS", "-o", "/dev/null", "-H", "Authorization: Bearer " + TOKEN, "--data-binary",
                        json.dumps({"op": "add", "id": "benchtv", "k": key}),
                        "http://127.0.0.1:%d/hub/tv" % hub_port], check=True)
        video = os.path.join(work, "video.mp4")
        with open(video, "wb") as f:
            for _ in range(SIZE // (1 << 24)):
                f.write(os.urandom(1 << 24))
        t = time.perf_counter()
        r = subprocess.run(["curl", "-sS", "-X", "POST", "-H", "Host: 127.0.0.1:%d" % desk_port, "-H", "Expect:",
                            "-T", video, "http://127.0.0.1:%d/api/apps/tv_video?tv=benchtv&name=v.mp4" % desk_port],
                           capture_output=True, text=True, check=True)
        up_rate = SIZE / (time.perf_counter() - t) / 1e6
        ours = json.loads(r.stdout)["url"]
        name = ours.rsplit("/", 1)[1]
        os.remove(video)
        media = os.path.join(work, "data/tv-media")
        os.chmod(media, 0o755)
        os.chmod(os.path.join(media, name), 0o644)

        nginx_port = free_port()
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""daemon off; user root; worker_processes 2; pid %(w)s/nginx.pid; error_log %(w)s/nginx.err;
events { worker_connections 256; }
http { access_log off; sendfile on; tcp_nopush on; default_type application/octet-stream;
  client_body_temp_path %(w)s/ct; proxy_temp_path %(w)s/pt; fastcgi_temp_path %(w)s/ft;
  uwsgi_temp_path %(w)s/ut; scgi_temp_path %(w)s/st;
  server { listen %(a)s:%(p)d; location /tv/ { alias %(m)s/; add_header Cache-Control no-store; } } }
""" % {"w": work, "a": HOME_ADDR, "p": nginx_port, "m": media})
        nginx = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", work], stderr=subprocess.DEVNULL)
        procs.append(nginx)
        theirs = "http://%s:%d/tv/%s" % (HOME_ADDR, nginx_port, name)
        for _ in range(100):
            if subprocess.run(["curl", "-sS", "-o", "/dev/null", "-r", "0-0", theirs],
                              capture_output=True).returncode == 0:
                break
            time.sleep(0.05)

        print("upload of 1 GiB to the program: %.0f MB/s" % up_rate)
        print("round  whole: ours nginx ratio   64 ranges: ours nginx ratio (MB/s)")
        ratios = {"whole": [], "ranges": []}
        cfgs = {}
        for who, url in (("ours", ours), ("nginx", theirs)):
            for kind in ("whole", "ranges"):
                cfgs[who, kind] = os.path.join(work, "%s-%s.cfg" % (who, kind))
                curl_cfg(cfgs[who, kind], url, kind == "ranges")
        fetch(cfgs["ours", "whole"])  # the file into the page cache
        for rnd in range(1, ROUNDS + 1):
            row = []
            for kind in ("whole", "ranges"):
                a = fetch(cfgs["ours", kind])
                b = fetch(cfgs["nginx", kind])
                ratios[kind].append(a / b)
                row += [a, b, a / b]
            print("%5d  %11.0f %5.0f %5.2f   %16.0f %5.0f %5.2f" % (rnd, *row))
        print("median ratio ours/nginx: whole %.2f, 64 ranges %.2f (goal: at least 0.8)"
              % (statistics.median(ratios["whole"]), statistics.median(ratios["ranges"])))
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


main()
