"""What the tunnel benchmarks share: a private network namespace, a local server engine,
a local file server and a tavrisol-cmd to talk to.

A benchmark started as root re-runs itself under `unshare --net`, so the engine's fixed ports
10808/10809 and the server's port 443 are its own; without root it runs where it is and needs
those ports free.
"""
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WRAPPER = os.path.join(ROOT, "dev", "engine", "xray")
SECRET = "tavrisol-bench-secret"
INSIDE = "--inside-private-namespace"


def default_cmd() -> str:
    return os.path.join(ROOT, "build", "linux-release", "src", "tools", "tavrisol-cmd")


def in_private_namespace(argv) -> bool:
    """True when this run is the one to measure; re-runs itself in a namespace when it can."""
    if INSIDE in argv:
        argv.remove(INSIDE)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return True
    if os.geteuid() == 0 and shutil.which("unshare"):
        code = subprocess.call(["unshare", "--net", "--", sys.executable, argv[0], INSIDE]
                               + argv[1:])
        sys.exit(code)
    return False


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port: int, host: str = "127.0.0.1") -> bool:
    try:
        socket.create_connection((host, port), timeout=0.2).close()
        return True
    except OSError:
        return False


def wait_for_port(port: int, limit: float) -> bool:
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if accepts(port):
            return True
        time.sleep(0.02)
    return False


class FileServer:
    """A local HTTP server answering every GET with the same small body."""

    BODY = b"tavrisol-bench\n" * 64

    def __init__(self):
        body = self.BODY

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


def fetch_through_http_proxy(file_port: int, timeout: float = 1.0) -> bool:
    """One GET of the file server through the engine's HTTP port; True when the body came."""
    try:
        with socket.create_connection(("127.0.0.1", 10809), timeout=timeout) as s:
            target = f"127.0.0.1:{file_port}"
            s.sendall(f"GET http://{target}/f HTTP/1.1\r\nHost: {target}\r\n"
                      "Connection: close\r\n\r\n".encode())
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
            return answer.split(b"\r\n", 1)[0].endswith(b" 200 OK") and answer.endswith(FileServer.BODY)
    except OSError:
        return False


class Bench:
    """A local server engine (shadowsocks), a file server and a tavrisol-cmd with a data
    folder of its own."""

    def __init__(self, cmd: str, extra_args=(), tools=None):
        self.work = tempfile.mkdtemp()
        self.files = FileServer()
        self.server_port = free_port()
        self.account = {"method": "aes-128-gcm", "password": SECRET}
        with open(os.path.join(self.work, "server.json"), "w") as f:
            json.dump({"inbounds": [{"listen": "127.0.0.1", "port": self.server_port,
                                     "protocol": "shadowsocks",
                                     "settings": dict(self.account, network="tcp")}],
                       "outbounds": [{"protocol": "freedom"}]}, f)
        self.server = subprocess.Popen(
            [WRAPPER, "run", "-c", os.path.join(self.work, "server.json")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for_port(self.server_port, 10):
            self.close()
            raise RuntimeError("the server engine did not come up")
        data = os.path.join(self.work, "data")
        self.engine_dir = os.path.join(data, "app.tavrisol.vpn", "xray")
        os.makedirs(self.engine_dir)
        shutil.copy(WRAPPER, os.path.join(self.engine_dir, "xray"))
        for name, body in (tools or {}).items():
            path = os.path.join(self.engine_dir, name)
            with open(path, "w") as f:
                f.write(body)
            os.chmod(path, 0o700)
        env = dict(os.environ, XDG_DATA_HOME=data, HOME=self.work, GSETTINGS_BACKEND="memory")
        self.progress = open(os.path.join(self.work, "progress.log"), "w+")
        self.tool = subprocess.Popen([cmd, *extra_args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.progress, env=env,
                                     text=True, bufsize=1)
        self.next_id = 0
        self.answers = {}
        self.answered = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.tool.stdout:
            answer = json.loads(line)
            with self.answered:
                self.answers[answer["id"]] = (time.perf_counter(), answer)
                self.answered.notify_all()

    def config(self, server: str = "127.0.0.1") -> str:
        return json.dumps({
            "inbounds": [
                {"tag": "socks-in", "listen": "127.0.0.1", "port": 10808, "protocol": "socks"},
                {"tag": "http-in", "listen": "127.0.0.1", "port": 10809, "protocol": "http"}],
            "outbounds": [{"protocol": "shadowsocks", "settings": {"servers": [
                dict(self.account, address=server, port=self.server_port)]}}]})

    def send(self, name: str, args=None) -> int:
        self.next_id += 1
        request = {"id": self.next_id, "cmd": name}
        if args is not None:
            request["args"] = args
        self.tool.stdin.write(json.dumps(request) + "\n")
        self.tool.stdin.flush()
        return self.next_id

    def wait(self, request_id: int, limit: float = 30.0):
        """(moment answered, answer)."""
        with self.answered:
            if not self.answered.wait_for(lambda: request_id in self.answers, limit):
                raise RuntimeError(f"no answer to request {request_id}")
            return self.answers.pop(request_id)

    def call(self, name: str, args=None):
        sent = time.perf_counter()
        answered, answer = self.wait(self.send(name, args))
        return answered - sent, answer

    def progress_text(self) -> str:
        self.progress.flush()
        self.progress.seek(0)
        return self.progress.read()

    def close(self):
        if getattr(self, "tool", None):
            self.tool.stdin.close()
            self.tool.wait(timeout=30)
        self.server.terminate()
        self.server.wait(timeout=10)
        self.files.close()
        shutil.rmtree(self.work, ignore_errors=True)
