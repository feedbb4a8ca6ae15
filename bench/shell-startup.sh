#!/bin/bash
# Start-up benchmark of the Linux application against a bare WebKitGTK window.
#
#   bench/shell-startup.sh [runs]        (default 5 runs of each, alternating)
#
# Measures, for each program, the time from its start to the page's load-finished, and
# the proportional memory (PSS) of its whole process tree (the program and the web and
# network processes) two seconds after the load. The application is the release build's
# tavrisol-test-app (the real application plus its test control channel), loading the
# embedded interface from app://localhost; the reference is bench/shell-bare-webview.c
# loading the same built page from a file. Prints the medians and the ratios.
# Needs: Xvfb, dbus-run-session, a C compiler and the WebKitGTK development files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
build=${TAVRISOL_BENCH_BUILD:-$root/build/linux-release}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ ! -x "$build/tests/shell/tavrisol-test-app" ]; then
  cmake --preset linux-release >/dev/null
  cmake --build "$build" -j2 --target tavrisol-test-app >/dev/null
fi
app="$build/tests/shell/tavrisol-test-app"

# The same page the application embeds, as files; absolute asset paths made relative so
# that a file address finds them.
cp -r "$build/src/shell/ui-assets" "$work/page"
sed -i 's#\(src\|href\)="/#\1="./#g' "$work/page/index.html"
gcc -O2 -o "$work/bare" "$root/bench/shell-bare-webview.c" $(pkg-config --cflags --libs webkit2gtk-4.1)

cat > "$work/measure.sh" <<'INNER'
#!/bin/bash
# measure.sh <label> <command...>: one run; prints "<label> <ms> <pss KiB>".
set -u
label=$1; shift
export HOME=$WORK/home-$label XDG_DATA_HOME=$WORK/home-$label/data XDG_CACHE_HOME=$WORK/home-$label/cache \
       XDG_CONFIG_HOME=$WORK/home-$label/config NO_AT_BRIDGE=1 GTK_A11Y=none
rm -rf "$HOME"; mkdir -p "$HOME"
fifo=$WORK/out-$label; rm -f "$fifo"; mkfifo "$fifo"
start=$(date +%s%N)
"$@" >"$fifo" 2>/dev/null &
pid=$!
exec 5<"$fifo"
ms=""
while IFS= read -r -t 60 line <&5; do
  case "$line" in
    page-loaded*) ms=$(( ($(date +%s%N) - start) / 1000000 )); break ;;
  esac
done
sleep 2
tree() { echo "$1"; for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do tree "$c"; done; }
pss=0
for p in $(tree "$pid"); do
  v=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
  pss=$((pss + ${v:-0}))
done
kill -9 $(tree "$pid") 2>/dev/null || true
wait "$pid" 2>/dev/null || true
exec 5<&-
echo "$label ${ms:-nan} $pss"
INNER
chmod +x "$work/measure.sh"

cat > "$work/all.sh" <<INNER
#!/bin/bash
for i in \$(seq 1 $runs); do
  "$work/measure.sh" bare "$work/bare" "file://$work/page/index.html"
  "$work/measure.sh" app "$app"
done
INNER
chmod +x "$work/all.sh"
WORK=$work "$root/tests/shell/run-with-display.sh" "$work/all.sh" | tee "$work/results"

python3 - "$work/results" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
def med(label, col):
    vals = [float(r[col]) for r in rows if r[0] == label and r[col] != 'nan']
    return statistics.median(vals) if vals else float('nan')
b_ms, a_ms = med('bare', 1), med('app', 1)
b_pss, a_pss = med('bare', 2), med('app', 2)
print(f"start to page loaded: app {a_ms:.0f} ms, bare WebKitGTK {b_ms:.0f} ms, ratio {a_ms / b_ms:.2f}")
print(f"PSS of the process tree: app {a_pss / 1024:.1f} MiB, bare WebKitGTK {b_pss / 1024:.1f} MiB, ratio {a_pss / b_pss:.2f}")
PY
