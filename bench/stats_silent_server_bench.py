#!/usr/bin/env python3
"""vpn_get_stats and vpn_disconnect while the server's port 443 does not answer.

Usage: bench/stats_silent_server_bench.py [path/to/tavrisol-cmd] [polls]
Default: build/linux-release/src/tools/tavrisol-cmd, 500 polls. Needs root: it binds port 443
inside its own network namespace.

The latency probe measures port 443 of the server address. Here that port is silent: a
listener with backlog 0 that never accepts, its queue filled, so each probe hangs until its
3 s limit. tavrisol-cmd connects in proxy mode to a local server engine on another port of the
same address (the tunnel itself works), then the interface's poll is played: vpn_get_stats
back to back, timed one by one. Then, five times, a vpn_disconnect is sent right behind a
vpn_get_stats, while a probe is under way (a probe starts with each connect and lasts 3 s),
and the disconnect's answer is timed from its sending.

The goals: vpn_get_stats p99 under 5 ms, the disconnect answered within 300 ms.
"""
import os
import socket
import statistics
import sys
import time

import tunnel_bench_support as support


def silent_listener(host: str, port: int):
    """A listener that never accepts, with its queue filled: further connects hang."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(0)
    fillers = []
    for _ in range(4):
        filler = socket.socket()
        filler.setblocking(False)
        try:
            filler.connect((host, port))
        except BlockingIOError:
            pass
        fillers.append(filler)
    return listener, fillers


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(len(ordered) * share + 0.5) - 1))]


def main() -> int:
    argv = list(sys.argv)
    if os.geteuid() != 0 or not support.in_private_namespace(argv):
        print("needs root, for port 443 in a network namespace of its own", file=sys.stderr)
        return 1
    cmd = argv[1] if len(argv) > 1 else support.default_cmd()
    polls = int(argv[2]) if len(argv) > 2 else 500
    silent = silent_listener("127.0.0.1", 443)
    # A connect attempt to the silent port hangs: the probe will too.
    try:
        socket.create_connection(("127.0.0.1", 443), timeout=0.5).close()
        print("port 443 is not silent", file=sys.stderr)
        return 1
    except OSError:
        pass

    bench = support.Bench(cmd)
    try:
        _, answer = bench.call("vpn_connect", {"configJson": bench.config(), "systemProxy": False})
        if not answer.get("ok"):
            print("connect failed:", answer, file=sys.stderr)
            return 1
        if not support.fetch_through_http_proxy(bench.files.port):
            print("no request passes the tunnel", file=sys.stderr)
            return 1
        times = []
        for _ in range(polls):
            took, answer = bench.call("vpn_get_stats")
            if not answer.get("ok"):
                print("vpn_get_stats failed:", answer, file=sys.stderr)
                return 1
            times.append(took * 1000)
        downs = []
        for _ in range(5):
            bench.send("vpn_get_stats")
            took, answer = bench.call("vpn_disconnect")
            if not answer.get("ok"):
                print("disconnect failed:", answer, file=sys.stderr)
                return 1
            downs.append(took * 1000)
            _, answer = bench.call("vpn_connect",
                                   {"configJson": bench.config(), "systemProxy": False})
            # Mid-poll: a few polls first, all within the 3 s probe the connect started.
            for _ in range(10):
                bench.call("vpn_get_stats")
        bench.call("vpn_disconnect")
    finally:
        bench.close()
        silent[0].close()
        for filler in silent[1]:
            filler.close()

    print(f"silent server: vpn_get_stats x{len(times)}: median {statistics.median(times):.3f} ms, "
          f"p99 {percentile(times, 0.99):.3f} ms, max {max(times):.3f} ms (goal p99 under 5 ms)")
    print(f"silent server: vpn_disconnect sent behind a poll, during a probe, x{len(downs)}: "
          f"median {statistics.median(downs):.1f} ms, max {max(downs):.1f} ms "
          f"({', '.join(f'{d:.1f}' for d in downs)}; goal under 300 ms)")
    return 0 if percentile(times, 0.99) < 5 and max(downs) < 300 else 1


if __name__ == "__main__":
    sys.exit(main())
