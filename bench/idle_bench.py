#!/usr/bin/env python3
"""Idle cost of the window and the tray: CPU and memory of the app's whole process tree.

    bench/idle_bench.py [--seconds 60] [--screen-seconds 20] [--parts screens,states,restore]
                        [--build DIR] [--release-delay-ms N] [--screenshots DIR]

The release build's tavrisol-test-app (the real application plus its test control channel)
runs under a private X server with a window manager, against the local account service and
the local server engine, with Debian's v2ray behind the engine wrapper as its engine (as in
the end-to-end test). It measures:

  screens   each screen shown at rest (sign-in, home disconnected, servers, subscription,
            settings, home connected, and home connected scrolled to its speed graph): the
            tree's CPU over --screen-seconds, as % of one core;
  states    shown-connected, hidden, hidden-released (the web view given back after the
            release delay), each over --seconds: the tree's CPU and its PSS at the end;
  restore   the time from the tray click to a painted page after the release, against the
            app's cold start to a painted page (the same build, same home), and the time to
            the connected screen with its timer, with the timer's text.

A painted page is the first animation frame after the page drew its layout (the page's
own requestAnimationFrame), reported through the control channel.
Also prints the bare WebKitGTK reference of bench/shell-startup.sh (start-up and PSS of a
bare web view showing the same built page) when --parts has "bare".
Needs: Xvfb, dbus-run-session, openbox, node, v2ray; ports 8787, 10808 and 10809 free.
This is a benchmark, not a test: it asserts nothing, it prints figures.
"""
import argparse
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
TICKS = os.sysconf('SC_CLK_TCK')


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument('--seconds', type=float, default=60)
    p.add_argument('--screen-seconds', type=float, default=20)
    p.add_argument('--settle-seconds', type=float, default=5,
                   help='time after arriving on a screen before measuring it')
    p.add_argument('--parts', default='screens,states,restore,bare')
    p.add_argument('--build', default=os.environ.get('TAVRISOL_BENCH_BUILD',
                                                     os.path.join(ROOT, 'build', 'linux-release')))
    p.add_argument('--release-delay-ms', type=int, default=10000,
                   help='the release delay given to the test build (the program default is 10 min)')
    p.add_argument('--restore-runs', type=int, default=3)
    p.add_argument('--screenshots', default='',
                   help='a folder: each screen measured is also saved there as <screen>.png')
    return p.parse_args()


# ---------- the process tree ----------

def children(pid):
    kids = []
    try:
        for task in os.listdir(f'/proc/{pid}/task'):
            with open(f'/proc/{pid}/task/{task}/children') as f:
                kids += [int(x) for x in f.read().split()]
    except OSError:
        pass
    return kids


def tree(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += children(p)
    return out


def comm(pid):
    try:
        with open(f'/proc/{pid}/comm') as f:
            return f.read().strip()
    except OSError:
        return ''


def cpu_ticks(pid):
    """utime + stime of a process, and of its children that it has waited for."""
    try:
        with open(f'/proc/{pid}/stat') as f:
            fields = f.read().rsplit(')', 1)[1].split()
        return sum(int(fields[i]) for i in (11, 12, 13, 14))
    except (OSError, IndexError, ValueError):
        return 0


def pss_kib(pid):
    try:
        with open(f'/proc/{pid}/smaps_rollup') as f:
            for line in f:
                if line.startswith('Pss:'):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def pss_by_file(pid, top=12):
    """The `top` largest shares of the process's PSS by mapped file, largest first: (name,
    PSS MiB, of which written pages MiB). Written pages (relocated or changed) cannot be
    dropped and read in again; clean file pages can."""
    totals, dirty, name = {}, {}, None
    try:
        with open(f'/proc/{pid}/smaps') as f:
            for line in f:
                head = line.split()
                if head and '-' in head[0] and len(head) >= 5 and not head[0].endswith(':'):
                    name = os.path.basename(head[5]) if len(head) > 5 else '[anonymous]'
                elif head and head[0] == 'Pss:':
                    totals[name] = totals.get(name, 0) + int(head[1])
                elif head and head[0] == 'Private_Dirty:':
                    dirty[name] = dirty.get(name, 0) + int(head[1])
    except OSError:
        return []
    return [(n, round(k / 1024, 1), round(dirty.get(n, 0) / 1024, 1))
            for n, k in sorted(totals.items(), key=lambda x: -x[1])[:top]]


def measure(pid, seconds):
    """CPU of the tree over `seconds` (% of one core), its PSS (MiB) at the end, and who."""
    start = {p: cpu_ticks(p) for p in tree(pid)}
    t0 = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - t0
    now = tree(pid)
    used = sum(cpu_ticks(p) - start.get(p, 0) for p in now)
    per = {}
    for p in now:
        per[comm(p)] = per.get(comm(p), 0) + cpu_ticks(p) - start.get(p, 0)
    pss = sum(pss_kib(p) for p in now) / 1024
    return 100.0 * used / TICKS / elapsed, pss, {k: round(100.0 * v / TICKS / elapsed, 2)
                                                  for k, v in per.items()}


# ---------- the app's control channel ----------

class App:
    def __init__(self, binary, env, log):
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=log, env=env, text=True, bufsize=1)
        self.events = []
        self.answers = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip('\n')
            with self.cond:
                if line == 'ready' or line.startswith(('page-loaded ', 'page-painted', 'timing ',
                                                       'web-view-')):
                    self.events.append((time.monotonic(), line))
                else:
                    self.answers.append(line)
                self.cond.notify_all()

    def request(self, line, timeout=30):
        with self.cond:
            self.answers.clear()
        self.proc.stdin.write(line.replace('\n', ' ') + '\n')
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        with self.cond:
            while not self.answers:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError(f'no answer to {line[:60]}')
                self.cond.wait(left)
            return self.answers.pop(0)

    def eval(self, script):
        answer = self.request('eval ' + script)
        if not answer.startswith('result '):
            raise RuntimeError(f'page script failed: {answer}')
        return json.loads(answer[len('result '):])

    def wait_event(self, prefix, after=0.0, timeout=60):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for t, line in self.events:
                    if t >= after and line.startswith(prefix):
                        return t, line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError(f'no {prefix} event')
                self.cond.wait(left)

    def wait_for(self, what, script, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                value = self.eval(script)
                if value:
                    return value
            except RuntimeError:
                pass
            time.sleep(0.2)
        raise RuntimeError(f'timed out waiting for {what}')

    def end(self):
        pids = tree(self.proc.pid)
        for p in reversed(pids):
            try:
                os.kill(p, 9)
            except OSError:
                pass
        self.proc.wait(timeout=10)


def exists(selector):
    return f'return !!document.querySelector({json.dumps(selector)});'


def click(selector):
    return (f'const el = document.querySelector({json.dumps(selector)});'
            ' if (!el) return false; el.click(); return true;')


def fill(selector, value):
    return (f'const el = document.querySelector({json.dumps(selector)}); if (!el) return false;'
            " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set"
            f'.call(el, {json.dumps(value)});'
            " el.dispatchEvent(new Event('input', {bubbles: true})); return true;")


# The first frame after the page drew one of the main layouts (or the sign-in screen).
PAINTED = ("const seen = () => document.querySelector('.connect-btn, .auth-form, .sidebar');"
           " for (let i = 0; i < 600 && !seen(); i++) await new Promise(r => setTimeout(r, 5));"
           " await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
           " return performance.now();")


# ---------- set-up ----------

def port_free(port):
    with socket.socket() as s:
        # As the services bind: a connection of an earlier run in TIME_WAIT does not count.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(('127.0.0.1', port))
            return True
        except OSError:
            return False


def start_service(args, env, ready, log, timeout=60):
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=log, env=env, text=True)
    deadline = time.monotonic() + timeout
    for line in proc.stdout:
        if ready in line:
            threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
            return proc
        if time.monotonic() > deadline:
            break
    proc.kill()
    raise RuntimeError(f'{args[1]} did not start')


def main():
    a = parse_args()
    parts = set(a.parts.split(','))
    binary = os.path.join(a.build, 'tests', 'shell', 'tavrisol-test-app')
    if not os.path.exists(binary):
        sys.exit(f'{binary} is missing: cmake --preset linux-release && '
                 'cmake --build build/linux-release -j2 --target tavrisol-test-app')
    for port in (8787, 10808, 10809):
        if not port_free(port):
            sys.exit(f'port {port} is in use')
    if shutil.which('v2ray') is None:
        sys.exit('v2ray is not installed')

    work = tempfile.mkdtemp(prefix='tavrisol-idle-bench-')
    log = open(os.path.join(work, 'log.txt'), 'w')
    services = []
    try:
        app_dir = os.path.join(work, 'app')
        os.makedirs(os.path.join(app_dir, 'resources'))
        app_bin = os.path.join(app_dir, 'tavrisol-test-app')
        shutil.copy(binary, app_bin)
        shutil.copy(os.path.join(ROOT, 'dev/engine/xray'), os.path.join(app_dir, 'resources/xray'))
        subprocess.run([os.path.join(ROOT, 'dev/engine/make-geodata'),
                        os.path.join(app_dir, 'resources')], check=True, stdout=log, stderr=log)

        def home_env(name):
            home = os.path.join(work, name)
            env = dict(os.environ)
            env.update(HOME=f'{home}/home', XDG_DATA_HOME=f'{home}/data',
                       XDG_CONFIG_HOME=f'{home}/config', XDG_CACHE_HOME=f'{home}/cache',
                       XDG_RUNTIME_DIR=f'{home}/run', GSETTINGS_BACKEND='memory',
                       NO_AT_BRIDGE='1', GTK_A11Y='none',
                       TAVRISOL_TEST_RELEASE_DELAY_MS=str(a.release_delay_ms))
            for d in ('home', 'data', 'config', 'cache', 'run'):
                os.makedirs(f'{home}/{d}', mode=0o700, exist_ok=True)
            return env

        env = home_env('main')
        services.append(start_service(['node', os.path.join(ROOT, 'dev/account-service/server.mjs'),
                                       '--port', '8787'], env, 'listening on', log))
        services.append(start_service(['node', os.path.join(ROOT, 'dev/engine/server-engine.mjs')],
                                      env, 'server engine ready', log, 120))

        app = App(app_bin, env, log)
        app.wait_event('page-loaded app://')
        print(f'# tavrisol-test-app, {a.build}; CPU in % of one core, PSS in MiB')

        def screen(name, seconds=None):
            time.sleep(a.settle_seconds)
            cpu, pss, per = measure(app.proc.pid, seconds or a.screen_seconds)
            print(f'shown at rest  {name:<22} CPU {cpu:5.1f}%   PSS {pss:6.1f}   {per}', flush=True)
            if a.screenshots:
                os.makedirs(a.screenshots, exist_ok=True)
                file = name.replace(',', '').replace(' ', '-')
                app.request(f'screenshot {os.path.abspath(a.screenshots)}/{file}.png')

        app.wait_for('the sign-in screen', exists('.auth-form'))
        if 'screens' in parts:
            screen('sign-in')
        app.eval(fill('input[type=email]', 'demo@tavrisol.app'))
        app.eval(fill('input[type=password]', 'tavrisol-demo'))
        app.eval(click('.auth-form button[type=submit]'))
        app.wait_for('the main layout', exists('.sidebar'))
        if 'screens' in parts:
            screen('home, no server')
        app.eval(click('.sidebar-btn[title="Серверы"]'))
        app.wait_for('the server list', exists('.server-item'))
        if 'screens' in parts:
            screen('servers')
        app.eval(click('.server-item'))
        app.wait_for('the home page', exists('.connect-btn'))
        if 'screens' in parts:
            screen('home, disconnected')
            for title, marker in (('Подписка', '.subscription-page, .page'),
                                  ('Настройки', '.settings-page, .page')):
                app.eval(click(f'.sidebar-btn[title="{title}"]'))
                app.wait_for(title, exists(marker))
                screen({'Подписка': 'subscription', 'Настройки': 'settings'}[title])
            app.eval(click('.sidebar-btn[title="Главная"]'))
            app.wait_for('the home page', exists('.connect-btn'))
        app.eval(click('.connect-btn'))
        app.wait_for('the connected state', exists('.connect-btn.connected'), 60)
        if 'screens' in parts:
            screen('home, connected')
            # The speed graph lies below the statistics: scrolled into view, it is painted.
            app.wait_for('the speed graph', exists('.speed-graph-line'))
            app.eval("document.querySelector('.speed-graph').scrollIntoView({block: 'end'});"
                     ' return true;')
            screen('home, connected, graph')

        if 'states' in parts:
            time.sleep(a.settle_seconds)
            cpu, pss_shown, per = measure(app.proc.pid, a.seconds)
            print(f'shown-connected   CPU {cpu:5.2f}%   PSS {pss_shown:6.1f}   {per}', flush=True)
            app.request('close')
            cpu, pss, per = measure(app.proc.pid, min(a.seconds, a.release_delay_ms / 1000 - 1))
            print(f'hidden            CPU {cpu:5.2f}%   PSS {pss:6.1f}   {per}', flush=True)
            app.wait_event('web-view-released', timeout=a.release_delay_ms / 1000 + 30)
            time.sleep(2)
            cpu, pss, per = measure(app.proc.pid, a.seconds)
            print(f'hidden-released   CPU {cpu:5.2f}%   PSS {pss:6.1f} '
                  f'({100 * pss / pss_shown:.0f}% of shown)   {per}', flush=True)
            print(f'  the window process\'s largest shares: {pss_by_file(app.proc.pid)}', flush=True)
            app.request('tray-left-click')
            app.wait_for('the page back', exists('.connect-btn.connected'))

        if 'restore' in parts:
            restore_ms, timer_ms, texts = [], [], []
            for _ in range(a.restore_runs):
                app.request('close')
                app.wait_event('web-view-released', after=time.monotonic(),
                               timeout=a.release_delay_ms / 1000 + 30)
                clicked = time.monotonic()
                app.request('tray-left-click')
                app.wait_event('page-loaded app://', after=clicked)
                app.eval(PAINTED)
                restore_ms.append((time.monotonic() - clicked) * 1000)
                # The first paint may come before the page has read the connection from the
                # core; then the connected screen with its timer.
                app.wait_for('the connected timer', exists('.connection-status.connected'))
                timer_ms.append((time.monotonic() - clicked) * 1000)
                texts.append(app.eval("const e = document.querySelector('.connection-status.connected');"
                                      " return e ? e.textContent : null;"))
            cold_ms = []
            for i in range(a.restore_runs):
                cold_env = home_env(f'cold{i}')
                t0 = time.monotonic()
                cold = App(app_bin, cold_env, log)
                cold.wait_event('page-loaded app://')
                cold.eval(PAINTED)
                cold_ms.append((time.monotonic() - t0) * 1000)
                cold.end()
            med = lambda xs: sorted(xs)[len(xs) // 2]
            print(f'tray click to painted page after release: median {med(restore_ms):.0f} ms '
                  f'{[round(x) for x in restore_ms]}')
            print(f'tray click to the connected timer:        median {med(timer_ms):.0f} ms '
                  f'{[round(x) for x in timer_ms]}; it showed {texts}')
            print(f'cold start to painted page:               median {med(cold_ms):.0f} ms '
                  f'{[round(x) for x in cold_ms]}; ratio {med(restore_ms) / med(cold_ms):.2f}')

        # Leave the tunnel as the user would find it: disconnected.
        try:
            app.eval(click('.connect-btn.connected'))
            app.wait_for('disconnected', exists('.connect-btn.disconnected'))
        except RuntimeError:
            pass
        app.end()
    finally:
        for s in services:
            s.terminate()
            try:
                s.wait(timeout=10)
            except subprocess.TimeoutExpired:
                s.kill()
        log.close()
        print(f'# log: {work}/log.txt')

    if 'bare' in parts:
        print('# bare WebKitGTK reference (bench/shell-startup.sh 3):', flush=True)
        subprocess.run([os.path.join(ROOT, 'bench', 'shell-startup.sh'), '3'],
                       env=dict(os.environ, TAVRISOL_BENCH_BUILD=a.build))


if __name__ == '__main__':
    if os.environ.get('TAVRISOL_IDLE_BENCH_INNER') != '1':
        # Under a private X server, session bus and window manager.
        env = dict(os.environ, TAVRISOL_IDLE_BENCH_INNER='1', WITH_WM='1')
        sys.exit(subprocess.call([os.path.join(ROOT, 'tests/shell/run-with-display.sh'),
                                  sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                                 env=env))
    main()
