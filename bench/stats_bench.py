#!/usr/bin/env python3
"""Round-trip time of vpn_get_stats through tavrisol-cmd, one call at a time.

Usage: bench/stats_bench.py [path/to/tavrisol-cmd] [calls]
Default: build/linux-release/src/tools/tavrisol-cmd, 100 calls. No server is known (no
connect is made), so each call is the adapter reading alone plus the command surface and
the pipe. The tool runs with a temporary data folder and the in-memory settings store.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def main() -> int:
    here = os.path.dirname(os.path.abspath(__file__))
    cmd = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        here, "..", "build", "linux-release", "src", "tools", "tavrisol-cmd")
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    with tempfile.TemporaryDirectory() as data:
        env = dict(os.environ, XDG_DATA_HOME=data, HOME=data, GSETTINGS_BACKEND="memory")
        tool = subprocess.Popen([cmd], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=env, text=True, bufsize=1)
        times = []
        try:
            for i in range(calls + 5):  # the first five warm up
                start = time.perf_counter()
                tool.stdin.write(json.dumps({"id": i, "cmd": "vpn_get_stats"}) + "\n")
                tool.stdin.flush()
                answer = json.loads(tool.stdout.readline())
                took = time.perf_counter() - start
                if not answer.get("ok"):
                    print("call failed:", answer, file=sys.stderr)
                    return 1
                if i >= 5:
                    times.append(took * 1000)
        finally:
            tool.stdin.close()
            tool.wait(timeout=10)
    times.sort()
    print(f"vpn_get_stats x{len(times)}: median {statistics.median(times):.3f} ms, "
          f"p90 {times[int(len(times) * 0.9) - 1]:.3f} ms, "
          f"min {times[0]:.3f} ms, max {times[-1]:.3f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
