#!/usr/bin/env python3
"""Round-trip time of vpn_get_stats through tavrisol-cmd while connected in proxy mode.

Usage: bench/stats_proxy_bench.py [path/to/tavrisol-cmd] [calls]
Default: build/linux-release/src/tools/tavrisol-cmd, 200 calls.

A local server engine (Debian's v2ray behind dev/engine/xray, shadowsocks on a free loopback
port) and a local file server are started; tavrisol-cmd connects to the server without an
adapter program, so in proxy mode, and each vpn_get_stats then reads the engine's counters
over its API (plus the pipe; the latency is the background probe's latest). The engine's fixed
ports 10808 and 10809 must be free. The tool runs with a temporary data folder (which holds
the engine wrapper) and a private settings file for the system proxy switch.
"""
import http.server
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
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WRAPPER = os.path.join(ROOT, "dev", "engine", "xray")
SECRET = "tavrisol-bench-secret"
FILE_SIZE = 1024 * 1024


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port: int, limit: float) -> bool:
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def port_taken(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


class FileHandler(http.server.BaseHTTPRequestHandler):
    body = os.urandom(FILE_SIZE)

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


def main() -> int:
    cmd = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        ROOT, "build", "linux-release", "src", "tools", "tavrisol-cmd")
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    if port_taken(10808) or port_taken(10809):
        print("127.0.0.1:10808 or :10809 is in use", file=sys.stderr)
        return 1

    work = tempfile.mkdtemp()
    server = tool = None
    files = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FileHandler)
    threading.Thread(target=files.serve_forever, daemon=True).start()
    try:
        server_port = free_port()
        account = {"method": "aes-128-gcm", "password": SECRET}
        with open(os.path.join(work, "server.json"), "w") as f:
            json.dump({"inbounds": [{"listen": "127.0.0.1", "port": server_port,
                                     "protocol": "shadowsocks",
                                     "settings": dict(account, network="tcp")}],
                       "outbounds": [{"protocol": "freedom"}]}, f)
        server = subprocess.Popen([WRAPPER, "run", "-c", os.path.join(work, "server.json")],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for_port(server_port, 10):
            print("the server engine did not come up", file=sys.stderr)
            return 1

        data = os.path.join(work, "data")
        engine_dir = os.path.join(data, "app.tavrisol.vpn", "xray")
        os.makedirs(engine_dir)
        shutil.copy(WRAPPER, os.path.join(engine_dir, "xray"))
        config = {
            "inbounds": [
                {"tag": "socks-in", "listen": "127.0.0.1", "port": 10808, "protocol": "socks"},
                {"tag": "http-in", "listen": "127.0.0.1", "port": 10809, "protocol": "http"}],
            "outbounds": [{"protocol": "shadowsocks", "settings": {"servers": [
                dict(account, address="127.0.0.1", port=server_port)]}}]}
        env = dict(os.environ, XDG_DATA_HOME=data, HOME=work, GSETTINGS_BACKEND="keyfile",
                   XDG_CONFIG_HOME=os.path.join(work, "config"))
        tool = subprocess.Popen([cmd], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=env, text=True, bufsize=1)

        def call(i, name, args=None):
            request = {"id": i, "cmd": name}
            if args is not None:
                request["args"] = args
            tool.stdin.write(json.dumps(request) + "\n")
            tool.stdin.flush()
            return json.loads(tool.stdout.readline())

        answer = call(0, "vpn_connect", {"configJson": json.dumps(config)})
        if not answer.get("ok"):
            print("connect failed:", answer, file=sys.stderr)
            return 1
        proxy = urllib.request.ProxyHandler({"http": "http://127.0.0.1:10809"})
        fetched = urllib.request.build_opener(proxy).open(
            f"http://127.0.0.1:{files.server_address[1]}/file.bin", timeout=30).read()
        if len(fetched) != FILE_SIZE:
            print("the fetch through the engine came back short", file=sys.stderr)
            return 1

        times = []
        last = None
        for i in range(calls + 5):  # the first five warm up
            start = time.perf_counter()
            answer = call(i + 1, "vpn_get_stats")
            took = time.perf_counter() - start
            if not answer.get("ok"):
                print("call failed:", answer, file=sys.stderr)
                return 1
            last = answer["value"]
            if i >= 5:
                times.append(took * 1000)
        if last["download_total"] < FILE_SIZE:
            print("the engine's counters did not reach the statistics:", last, file=sys.stderr)
            return 1
        call(calls + 10, "vpn_disconnect")
    finally:
        files.shutdown()
        if tool:
            tool.stdin.close()
            tool.wait(timeout=10)
        if server:
            server.terminate()
            server.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)

    times.sort()
    print(f"vpn_get_stats in proxy mode x{len(times)}: median {statistics.median(times):.3f} ms, "
          f"p99 {times[max(0, int(len(times) * 0.99) - 1)]:.3f} ms, "
          f"min {times[0]:.3f} ms, max {times[-1]:.3f} ms "
          f"(download_total {last['download_total']})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
