#!/usr/bin/env bash
# The road of one small request, side by side, in one run: a bare Asio
# ping-pong, the messenger (fast dispatch and through the dispatch thread), an
# OSD echo, a write to the cluster daemon's OSD, the same write through the
# engine and through the client API, a FIFO push, and Redis RPUSH as the
# yardstick; 128-byte requests, 1 and 16 in flight.
#
#   scripts/bench.sh            build the benchmarks, start a cluster of its own, run every
#                               benchmark BENCH_ROUNDS times in turns, print the tables,
#                               stop the cluster
#   scripts/bench.sh report DIR print the tables again from the results of an earlier run
#                               (the run prints where it keeps them)
#   scripts/bench.sh profile    start a cluster, record the daemon and the client with
#                               `perf record -g` during the 1-in-flight daemon write and FIFO
#                               push, print `perf report --no-children` for each
#   scripts/bench.sh selftest   check the table code on canned results (no build, no cluster)
#
# The build is build/ (BUILD_DIR names another), configured with the benchmarks
# on (RelWithDebInfo) if it is not yet. BENCH_ROUNDS (3) is the number of
# rounds; each round runs every benchmark program once, so a change in the
# machine's load falls on every row alike. BENCH_MIN_TIME (1) is the seconds
# each benchmark runs per round (the messenger ping-pongs keep their own 2 s).
# BENCH_JOBS is the build's parallelism (the number of cores).
#
# Figures are medians over the rounds, [min..max] beside them; a ratio is
# taken within each round and then its median, so that both sides of it saw
# the same load.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-run}

# ---- the tables, from the JSON of each round (python3) -----------------------------

report() {
  python3 - "$@" <<'PY'
import json, math, os, re, statistics, sys

out_dir = sys.argv[1]

# (label, program, benchmark key, requests in flight)
ROWS_1 = [
    ("bare Asio ping-pong", "bench_msg", "BM_AsioPingPong/1", 1),
    ("messenger, fast dispatch", "bench_msg", "BM_MsgrPingPongFast/1", 1),
    ("messenger, dispatch thread", "bench_msg", "BM_MsgrPingPongDispatchThread/1", 1),
    ("OSD echo (decode, answer)", "bench_osd", "BM_EchoWrite/1", 1),
    ("daemon OSD write", "bench_osd", "BM_DaemonWrite/1", 1),
    ("engine write", "bench_objecter", "BM_EngineWrite/1", 1),
    ("client API write", "bench_fifo", "BM_ClientWriteSingle", 1),
    ("FIFO push, one entry", "bench_fifo", "BM_FifoPushSingle/0", 1),
    ("FIFO push, 64 KiB parts", "bench_fifo", "BM_FifoPushSingle/1", 1),
    ("Redis RPUSH, one client", "bench_fifo", "BM_RedisRpushSingle", 1),
]
ROWS_16 = [
    ("bare Asio ping-pong", "bench_msg", "BM_AsioPingPong/16", 16),
    ("messenger, fast dispatch", "bench_msg", "BM_MsgrPingPongFast/16", 16),
    ("messenger, dispatch thread", "bench_msg", "BM_MsgrPingPongDispatchThread/16", 16),
    ("OSD echo (decode, answer)", "bench_osd", "BM_EchoWrite/16", 16),
    ("daemon OSD write", "bench_osd", "BM_DaemonWrite/16", 16),
    ("engine write", "bench_objecter", "BM_EngineWrite/16", 16),
    ("engine write, 64 in flight", "bench_objecter", "BM_EngineWrite/64", 64),
    ("FIFO push, 16 pushers", "bench_fifo", "BM_FifoPushers16", 16),
    ("Redis RPUSH, 16 clients", "bench_fifo", "BM_RedisClients16", 16),
]
# Each stage adds one layer to the road before it (1 in flight).
STAGES = [
    ("framing, checksums, the messenger's threads", "BM_AsioPingPong/1", "BM_MsgrPingPongFast/1"),
    ("an OSD request message: encode, decode, reply", "BM_MsgrPingPongFast/1", "BM_EchoWrite/1"),
    ("the daemon's OSD: decode, placement, execution, store, duplicate table",
     "BM_EchoWrite/1", "BM_DaemonWrite/1"),
    ("the engine: targeting, tracking, completion on the caller's executor",
     "BM_DaemonWrite/1", "BM_EngineWrite/1"),
    ("the client API over the engine", "BM_EngineWrite/1", "BM_ClientWriteSingle"),
    ("the FIFO client and the class call", "BM_ClientWriteSingle", "BM_FifoPushSingle/0"),
]
SIDE_STAGES = [
    ("the dispatch thread's hop (instead of fast dispatch)",
     "BM_MsgrPingPongFast/1", "BM_MsgrPingPongDispatchThread/1"),
]


def key_of(name):
    # "BM_AsioPingPong/1/min_time:2.000/real_time" -> "BM_AsioPingPong/1";
    # "BM_RedisClients16/real_time/threads:16" -> "BM_RedisClients16".
    parts = name.split("/")
    return "/".join([parts[0]] + [p for p in parts[1:] if re.fullmatch(r"-?\d+", p)])


def load_rounds():
    rounds = []
    names = sorted((d for d in os.listdir(out_dir) if re.fullmatch(r"round-\d+", d)),
                   key=lambda d: int(d.split("-")[1]))
    for d in names:
        runs = {}
        for f in sorted(os.listdir(os.path.join(out_dir, d))):
            if not f.endswith(".json"):
                continue
            prog = f[:-5]
            try:
                with open(os.path.join(out_dir, d, f)) as fh:
                    data = json.load(fh)
            except (OSError, ValueError) as e:
                print(f"bench.sh: {d}/{f} unreadable ({e}); its rows are left out", file=sys.stderr)
                continue
            for b in data.get("benchmarks", []):
                if b.get("run_type", "iteration") != "iteration":
                    continue
                k = (prog, key_of(b.get("name", "")))
                if b.get("error_occurred"):
                    runs[k] = {"error": b.get("error_message", "error")}
                else:
                    runs[k] = b
        rounds.append(runs)
    return rounds


rounds = load_rounds()
if not rounds:
    sys.exit(f"bench.sh: no results under {out_dir}")
prog_of = {key: prog for rows in (ROWS_1, ROWS_16) for _, prog, key, _ in rows}
prog_of["BM_BareWrite/1"] = prog_of["BM_BareWrite/16"] = prog_of["BM_BareWrite/64"] = "bench_objecter"


def samples(key, field="items_per_second"):
    """The field's value in each round where the benchmark ran without error."""
    out = []
    for r in rounds:
        b = r.get((prog_of.get(key, ""), key))
        if b and "error" not in b and isinstance(b.get(field), (int, float)) and b[field] > 0:
            out.append(float(b[field]))
    return out


def error_of(key):
    for r in rounds:
        b = r.get((prog_of.get(key, ""), key))
        if b and "error" in b:
            return b["error"]
    return None


def paired(a, b, f, field_a="items_per_second", field_b="items_per_second"):
    """f(a, b) in each round where both ran."""
    out = []
    for r in rounds:
        x = r.get((prog_of.get(a, ""), a))
        y = r.get((prog_of.get(b, ""), b))
        if not x or not y or "error" in x or "error" in y:
            continue
        vx, vy = x.get(field_a), y.get(field_b)
        if isinstance(vx, (int, float)) and isinstance(vy, (int, float)) and vx > 0 and vy > 0:
            out.append(f(float(vx), float(vy)))
    return out


def rate(v):
    if v >= 1e6:
        return f"{v / 1e6:.2f}M"
    if v >= 1e3:
        return f"{v / 1e3:.1f}k"
    return f"{v:.0f}"


def spread(vals, fmt):
    if not vals:
        return "n/a"
    m = statistics.median(vals)
    lo, hi = fmt(min(vals)), fmt(max(vals))
    if lo == hi:
        return fmt(m)
    return f"{fmt(m)} [{lo}..{hi}]"


def ratio_fmt(v):
    return f"{v:.2f}"


def us_fmt(v):
    return f"{v:.1f}"


def missing(key):
    err = error_of(key)
    return f"n/a ({err})" if err else "n/a (not run)"


def table(title, rows, base_key):
    print(f"### {title}")
    print()
    print("| road | benchmark | rate/s | µs per request | vs bare Asio |")
    print("|---|---|---|---|---|")
    for label, prog, key, depth in rows:
        rates = samples(key)
        if not rates:
            print(f"| {label} | {prog} {key} | {missing(key)} | | |")
            continue
        # The mean time a request takes from sending to its reply, with
        # `depth` of them in flight at once.
        times = [depth / v * 1e6 for v in rates]
        if key == base_key:
            vs = "1"
        elif depth == int(base_key.rsplit("/", 1)[1]):
            vs = spread(paired(key, base_key, lambda a, b: a / b), ratio_fmt)
        else:
            vs = "-"
        print(f"| {label} | {prog} {key} | {spread(rates, rate)} | {spread(times, us_fmt)} | {vs} |")
    print()


print(f"## scripts/bench.sh: {len(rounds)} round(s); medians over the rounds, [min..max] beside them")
print()
print("Rate: requests answered per second. µs per request: in flight / rate, the mean time")
print("from sending a request to its reply. vs bare Asio: this road's rate over the bare Asio")
print("ping-pong's at the same number in flight, taken within each round.")
print()
table("1 in flight", ROWS_1, "BM_AsioPingPong/1")
table("16 in flight", ROWS_16, "BM_AsioPingPong/16")

print("### The engine beside a bare messenger write to the same OSD (bench_objecter)")
print()
print("| in flight | interleaved batches: engine time / bare time | separate runs: engine rate / bare rate |")
print("|---|---|---|")
for d in (1, 16, 64):
    k = f"BM_InterleavedWrite/{d}"
    prog_of[k] = "bench_objecter"
    inter = samples(k, "ratio")
    sep = paired(f"BM_EngineWrite/{d}", f"BM_BareWrite/{d}", lambda a, b: a / b)
    print(f"| {d} | {spread(inter, ratio_fmt) if inter else missing(k)} | {spread(sep, ratio_fmt)} |")
print()

print("### Per stage, 1 in flight: µs each stage adds to the one before")
print()
print("| stage added | from | to | µs added |")
print("|---|---|---|---|")
for label, a, b in STAGES + SIDE_STAGES:
    d = paired(a, b, lambda x, y: 1e6 / y - 1e6 / x)
    print(f"| {label} | {a} | {b} | {spread(d, lambda v: f'{v:+.1f}')} |")
print()

print("### Goals")
print()
goals = [
    ("engine write, 1 in flight, >= 0.8x bare Asio 1",
     paired("BM_EngineWrite/1", "BM_AsioPingPong/1", lambda a, b: a / b), lambda v: v >= 0.8, "x"),
    ("engine write, 16 in flight, >= 0.7x bare Asio 16",
     paired("BM_EngineWrite/16", "BM_AsioPingPong/16", lambda a, b: a / b), lambda v: v >= 0.7, "x"),
    ("FIFO push of one entry >= 1x Redis RPUSH, one client",
     paired("BM_FifoPushSingle/0", "BM_RedisRpushSingle", lambda a, b: a / b), lambda v: v >= 1.0, "x"),
    ("dispatch-thread round trip <= 1.3x the fast path's, 1 in flight",
     paired("BM_MsgrPingPongDispatchThread/1", "BM_MsgrPingPongFast/1", lambda a, b: b / a),
     lambda v: v <= 1.3, "x"),
]
for label, vals, ok, unit in goals:
    if not vals:
        print(f"- {label}: not measured")
        continue
    m = statistics.median(vals)
    verdict = "met" if ok(m) else "missed"
    print(f"- {label}: {spread(vals, ratio_fmt)}{unit}: {verdict}")
PY
}

# ---- canned results for the self-test ------------------------------------------------

selftest() {
  local dir
  dir=$(mktemp -d)
  mkdir -p "$dir/round-1" "$dir/round-2"
  # Round 1 and 2: bare Asio 10k/s and 11k/s, the engine 9k/s and 8.8k/s,
  # the dispatch-thread path 1.5x the fast path's time, one benchmark failed.
  local r asio eng
  for r in 1 2; do
    if [ "$r" = 1 ]; then asio=10000; eng=9000; else asio=11000; eng=8800; fi
    cat >"$dir/round-$r/bench_msg.json" <<EOF
{"context": {}, "benchmarks": [
 {"name": "BM_AsioPingPong/1/min_time:2.000/real_time", "run_type": "iteration", "items_per_second": $asio},
 {"name": "BM_AsioPingPong/16/min_time:2.000/real_time", "run_type": "iteration", "items_per_second": 320000},
 {"name": "BM_MsgrPingPongFast/1/min_time:2.000/real_time", "run_type": "iteration", "items_per_second": 9000},
 {"name": "BM_MsgrPingPongDispatchThread/1/min_time:2.000/real_time", "run_type": "iteration", "items_per_second": 6000}
]}
EOF
    cat >"$dir/round-$r/bench_objecter.json" <<EOF
{"context": {}, "benchmarks": [
 {"name": "BM_InterleavedWrite/1/real_time", "run_type": "iteration", "ratio": 1.25},
 {"name": "BM_EngineWrite/1/real_time", "run_type": "iteration", "items_per_second": $eng},
 {"name": "BM_EngineWrite/16/real_time", "run_type": "iteration", "error_occurred": true, "error_message": "no replies"}
]}
EOF
    cat >"$dir/round-$r/bench_fifo.json" <<EOF
{"context": {}, "benchmarks": [
 {"name": "BM_RedisClients16/real_time/threads:16", "run_type": "iteration", "items_per_second": 64000},
 {"name": "BM_RedisClients16/real_time/threads:16", "run_type": "aggregate", "items_per_second": 1}
]}
EOF
  done
  local got
  got=$(report "$dir")
  rm -rf "$dir"
  local want=(
    '| bare Asio ping-pong | bench_msg BM_AsioPingPong/1 | 10.5k [10.0k..11.0k] | 95.5 [90.9..100.0] | 1 |'
    '| engine write | bench_objecter BM_EngineWrite/1 | 8.9k [8.8k..9.0k] | 112.4 [111.1..113.6] | 0.85 [0.80..0.90] |'
    '| engine write | bench_objecter BM_EngineWrite/16 | n/a (no replies) | | |'
    '| Redis RPUSH, 16 clients | bench_fifo BM_RedisClients16 | 64.0k | 250.0 | 0.20 |'
    '| 1 | 1.25 | n/a |'
    '- engine write, 1 in flight, >= 0.8x bare Asio 1: 0.85 [0.80..0.90]x: met'
    '- dispatch-thread round trip <= 1.3x the fast path'"'"'s, 1 in flight: 1.50x: missed'
    '- FIFO push of one entry >= 1x Redis RPUSH, one client: not measured'
    '| framing, checksums, the messenger'"'"'s threads | BM_AsioPingPong/1 | BM_MsgrPingPongFast/1 | +15.7 [+11.1..+20.2] |'
  )
  local w bad=0
  for w in "${want[@]}"; do
    if ! grep -qF -- "$w" <<<"$got"; then
      echo "bench.sh selftest: missing line: $w" >&2
      bad=1
    fi
  done
  if [ "$bad" = 1 ]; then
    echo "bench.sh selftest: the report was:" >&2
    echo "$got" >&2
    return 1
  fi
  echo "bench.sh selftest: the report of canned results is as expected"
}

# ---- build, cluster ------------------------------------------------------------------

programs=(bench_msg bench_osd bench_objecter bench_fifo)

prepare() {
  build=${BUILD_DIR:-$root/build}
  "$root/scripts/install-deps.sh"
  if [ ! -f "$build/build.ninja" ] || ! grep -q '^VESK_BENCH:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BENCH=ON >/dev/null
  fi
  build=$(cd "$build" && pwd)
  echo "bench.sh: building the benchmarks in $build"
  cmake --build "$build" -j "${BENCH_JOBS:-$(nproc)}" --target vesk-cluster "${programs[@]}" >/dev/null
  bin=${VESK_CLUSTER_BIN:-$build/src/cluster/vesk-cluster}
  benchdir=$build/src/test/bench
}

start_cluster() {
  cluster=$build/bench-cluster
  trap 'VESK_CLUSTER_BIN="$bin" "$root/scripts/cluster.sh" stop "$cluster"' EXIT
  trap 'exit 130' INT TERM
  VESK_CLUSTER_BIN="$bin" "$root/scripts/cluster.sh" start "$cluster" >/dev/null
  export VESK_CONF=$cluster/vesk.conf
  daemon_pid=$(cat "$cluster/vesk-cluster.pid")
}

# The benchmarks each program runs (a --benchmark_filter).
filter_of() {
  case "$1" in
    bench_msg) echo 'BM_(AsioPingPong|MsgrPingPongFast|MsgrPingPongDispatchThread)/' ;;
    bench_osd) echo 'BM_(EchoWrite|DaemonWrite)/' ;;
    bench_objecter) echo 'BM_(InterleavedWrite|EngineWrite|BareWrite)/' ;;
    bench_fifo) echo 'BM_(FifoPushSingle|ClientWriteSingle|RedisRpushSingle|FifoPushers16|RedisClients16)' ;;
  esac
}

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

run() {
  prepare
  start_cluster
  local rounds=${BENCH_ROUNDS:-3} min_time=${BENCH_MIN_TIME:-1}
  local out=$build/bench-results
  rm -rf "$out"
  mkdir -p "$out"
  local load_start
  load_start=$(loadavg)
  echo "bench.sh: $rounds rounds; results and logs in $out"
  local r p
  for r in $(seq "$rounds"); do
    mkdir -p "$out/round-$r"
    for p in "${programs[@]}"; do
      if [ ! -x "$benchdir/$p" ]; then
        echo "bench.sh: $benchdir/$p not built; its rows stay empty" >&2
        continue
      fi
      echo "bench.sh: round $r/$rounds: $p"
      # A program that hangs loses its rows of this round, not the run.
      if ! (cd "$out/round-$r" && timeout -k 10 240 "$benchdir/$p" \
              --benchmark_filter="$(filter_of "$p")" --benchmark_min_time="$min_time" \
              --benchmark_format=json --benchmark_out="$out/round-$r/$p.json" \
              >"$p.log" 2>&1); then
        echo "bench.sh: round $r: $p failed; see $out/round-$r/$p.log" >&2
      fi
    done
  done
  local load_end
  load_end=$(loadavg)
  {
    echo "Machine: $(nproc) cores ($(uname -m)), load average $load_start at the start and $load_end at the end"
    echo "(other programs ran beside these benchmarks unless the load was low); $(date -u '+%Y-%m-%d %H:%M UTC')."
    echo
    report "$out"
  } | tee "$out/report.md"
}

# ---- profile -------------------------------------------------------------------------

# Records the daemon and the benchmark program while it runs one benchmark,
# then prints both profiles.
profile_one() {
  local p=$1 bench=$2 tag=$3 out=$4
  echo "bench.sh: profiling $p $bench"
  "$benchdir/$p" --benchmark_filter="$bench" --benchmark_min_time=4 >"$out/$tag.bench.log" 2>&1 &
  local client=$!
  sleep 1.5  # past the setup: pools, FIFO creation
  local rec_d rec_c
  perf record -g -o "$out/$tag.daemon.data" -p "$daemon_pid" -- sleep 2 >"$out/$tag.perf-daemon.log" 2>&1 &
  rec_d=$!
  perf record -g -o "$out/$tag.client.data" -p "$client" -- sleep 2 >"$out/$tag.perf-client.log" 2>&1 &
  rec_c=$!
  wait "$rec_d" || echo "bench.sh: perf record of the daemon failed; see $out/$tag.perf-daemon.log" >&2
  wait "$rec_c" || echo "bench.sh: perf record of the client failed; see $out/$tag.perf-client.log" >&2
  wait "$client" || true
  local side
  for side in daemon client; do
    [ -s "$out/$tag.$side.data" ] || continue
    echo
    echo "#### $side during $p $bench"
    perf report -i "$out/$tag.$side.data" --no-children --percent-limit 2 --stdio -g none \
      --sort comm,dso,sym 2>/dev/null | grep -v '^#' | grep -v '^$' | head -40
  done
}

profile() {
  command -v perf >/dev/null || { echo "bench.sh: perf is not installed" >&2; exit 1; }
  prepare
  start_cluster
  local out=$build/bench-profile
  rm -rf "$out"
  mkdir -p "$out"
  profile_one bench_osd 'BM_DaemonWrite/1/' daemon-write "$out"
  profile_one bench_fifo 'BM_FifoPushSingle/0' fifo-push "$out"
  echo
  echo "bench.sh: the recordings are in $out (perf report -i <file>)"
}

case "$mode" in
  run) run ;;
  report)
    [ -n "${2:-}" ] || { echo "usage: scripts/bench.sh report DIR" >&2; exit 2; }
    report "$2"
    ;;
  profile) profile ;;
  selftest) selftest ;;
  *)
    echo "usage: scripts/bench.sh [run | report DIR | profile | selftest]" >&2
    exit 2
    ;;
esac
