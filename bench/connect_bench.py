#!/usr/bin/env python3
"""How long vpn_connect takes to answer against when the tunnel is first usable.

Usage: bench/connect_bench.py [path/to/tavrisol-cmd] [rounds]
Default: build/linux-release/src/tools/tavrisol-cmd, 5 rounds (medians are reported).

Proxy mode: tavrisol-cmd connects to a local server engine (Debian's v2ray behind
dev/engine/xray, shadowsocks on loopback) without an adapter program. From the moment the
connect is sent, a request for a local file through 127.0.0.1:10809 is tried every 2 ms; the
first that comes back is the first usable moment, to be set against the moment the connect
answered.

Full-system mode (as root only): the same inside the private network namespace, with a
stand-in uplink (a veth pair and a default route) and a stand-in adapter program that makes the
TUN device "Tavrisol" the way tun2socks does and stays (it carries no traffic). Usable is then
the first moment at which both split routes through the adapter are in the routing table and a
request passes the engine's local ports (the adapter program's upstream).

The goal: the answer within 3x of the first usable moment, in both modes.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import tunnel_bench_support as support

STAND_IN_ADAPTER = "#!/bin/sh\nip tuntap add dev Tavrisol mode tun 2>/dev/null\nexec sleep 600\n"
# The set-up names the adapter's DNS server with resolvectl: here a stub that does nothing.
STUB_TOOL = "#!/bin/sh\nexit 0\n"


def split_routes_present() -> bool:
    """Both halves of the default route through the adapter, from /proc/net/route."""
    halves = set()
    with open("/proc/net/route") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if len(fields) >= 8 and fields[0] == "Tavrisol" and fields[7] == "00000080":
                halves.add(fields[1])
    return {"00000000", "00000080"} <= halves


def measure(bench: support.Bench, full_system: bool):
    """(ms to the answer, ms to the first usable moment) of one connect."""
    usable = {}
    done = threading.Event()

    def probe(start: float):
        while not done.is_set() and time.perf_counter() - start < 30:
            if (not full_system or split_routes_present()) and \
                    support.fetch_through_http_proxy(bench.files.port, timeout=0.5):
                usable["at"] = time.perf_counter()
                return
            time.sleep(0.002)

    start = time.perf_counter()
    request = bench.send("vpn_connect", {"configJson": bench.config(), "systemProxy": False})
    watcher = threading.Thread(target=probe, args=(start,))
    watcher.start()
    answered, answer = bench.wait(request)
    watcher.join(timeout=30)
    done.set()
    if not answer.get("ok"):
        raise RuntimeError(f"connect failed: {answer}")
    if "at" not in usable:
        raise RuntimeError("the tunnel never became usable")
    return (answered - start) * 1000, (usable["at"] - start) * 1000


def run_mode(cmd: str, rounds: int, full_system: bool) -> bool:
    tools = {"tun2socks": STAND_IN_ADAPTER} if full_system else None
    bench = support.Bench(cmd, tools=tools)
    try:
        answers, usables = [], []
        for _ in range(rounds):
            took, usable = measure(bench, full_system)
            answers.append(took)
            usables.append(usable)
            _, down = bench.call("vpn_disconnect")
            if not down.get("ok"):
                raise RuntimeError(f"disconnect failed: {down}")
        progress = bench.progress_text()
    finally:
        bench.close()
    mode = "full-system" if full_system else "proxy"
    if full_system and "all traffic through VPN" not in progress:
        print(f"{mode} mode was not reached:\n{progress}", file=sys.stderr)
        return False
    answer, usable = statistics.median(answers), statistics.median(usables)
    ratio = answer / usable if usable > 0 else float("inf")
    print(f"{mode} mode x{rounds}: vpn_connect answered after {answer:.1f} ms (median; "
          f"{', '.join(f'{a:.0f}' for a in answers)}), first usable after {usable:.1f} ms "
          f"({', '.join(f'{u:.0f}' for u in usables)}): {ratio:.2f}x (goal under 3x)")
    return ratio < 3


def set_up_stand_in_network(stubs: str):
    for args in (["link", "add", "uplink", "type", "veth", "peer", "name", "uplink-peer"],
                 ["link", "set", "uplink-peer", "up"],
                 ["addr", "add", "192.0.2.10/24", "dev", "uplink"],
                 ["link", "set", "uplink", "up"],
                 ["route", "add", "default", "via", "192.0.2.1"]):
        subprocess.run(["ip", *args], check=True)
    os.makedirs(stubs, exist_ok=True)
    with open(os.path.join(stubs, "resolvectl"), "w") as f:
        f.write(STUB_TOOL)
    os.chmod(os.path.join(stubs, "resolvectl"), 0o755)
    os.environ["PATH"] = stubs + ":" + os.environ["PATH"]


def main() -> int:
    argv = list(sys.argv)
    private = support.in_private_namespace(argv)
    cmd = argv[1] if len(argv) > 1 else support.default_cmd()
    rounds = int(argv[2]) if len(argv) > 2 else 5
    if not private and (support.accepts(10808) or support.accepts(10809)):
        print("127.0.0.1:10808 or :10809 is in use", file=sys.stderr)
        return 1
    ok = run_mode(cmd, rounds, full_system=False)
    if private:
        with tempfile.TemporaryDirectory() as stubs:
            set_up_stand_in_network(stubs)
            ok = run_mode(cmd, rounds, full_system=True) and ok
    else:
        print("full-system mode: needs root (a private network namespace); not measured")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
