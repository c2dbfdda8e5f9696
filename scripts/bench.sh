#!/usr/bin/env bash
# The road of one small request, side by side, in one run: a bare Asio
# ping-pong, the messenger (fast dispatch and through the dispatch thread), an
# OSD echo, a write to the cluster daemon's OSD, the same write through the
# engine and through the client API, a FIFO push, and Redis RPUSH as the
# yardstick; 128-byte requests, 1 and 16 in flight. Then the FIFO beside
# Redis where it moves many entries (a batch of 100, a listing of 1000, 16
# pushers) and one, with the goal of each ratio, met or missed, and the cost
# per entry: time and allocations, the OSD's side also alone.
#
#   scripts/bench.sh            build the benchmarks, start a cluster of its own, run every
#                               benchmark BENCH_ROUNDS times in turns, print the tables,
#                               stop the cluster
#   scripts/bench.sh report DIR print the tables again from the results of an earlier run
#                               (the run prints where it keeps them)
#   scripts/bench.sh profile    start a cluster; during the 1-in-flight bare ping-pong, daemon
#                               write and FIFO push, count (perf stat) and sample (perf record
#                               -g) the daemon and the client; print the counts per request and
#                               `perf report --no-children` for each; then the same samples
#                               during a FIFO batch push of 100 and a listing of 1000
#   scripts/bench.sh selftest   check the table code on canned results (no build, no cluster)
#
# The build is build/ (BUILD_DIR names another), configured with the benchmarks
# on (RelWithDebInfo) if it is not yet. BENCH_ROUNDS (3) is the number of
# rounds; each round runs every benchmark program once, so a change in the
# machine's load falls on every row alike. BENCH_MIN_TIME (0.5) is the seconds
# each benchmark runs per round (those that set their own keep it); a round
# takes about 70 s.
# BENCH_JOBS is the build's parallelism (the number of cores).
#
# Figures are medians over the rounds, [min..max] beside them; a ratio is
# taken within each round and then its median, so that both sides of it saw
# the same load. A one-in-flight figure on a virtual machine swings from run
# to run with where the scheduler puts the two ends' threads: the range shows
# it, the median of several rounds tames it. Where a benchmark times its
# batches in turns against the bare one (bench_msg BM_RoundTripInTurns,
# bench_objecter BM_InterleavedWrite), those ratios are printed too and
# preferred for the goals they bear on.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-run}

# ---- the tables, from the JSON of each round (python3) -----------------------------

report() {
  python3 - "$@" <<'PY'
import json, os, re, statistics, sys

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
    ("FIFO class call by hand (push_part)", "bench_fifo", "BM_PushPartDirect", 1),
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
    ("daemon OSD write, one connection", "bench_osd", "BM_DaemonWrite/1/16", 16),
    ("engine write", "bench_objecter", "BM_EngineWrite/16", 16),
    ("engine write, 64 in flight", "bench_objecter", "BM_EngineWrite/64", 64),
    ("FIFO push, 16 pushers", "bench_fifo", "BM_FifoPushers16", 16),
    ("Redis RPUSH, 16 clients", "bench_fifo", "BM_RedisClients16", 16),
]
PROG = {key: prog for rows in (ROWS_1, ROWS_16) for _, prog, key, _ in rows}
for d in (1, 16, 64):
    PROG[f"BM_BareWrite/{d}"] = PROG[f"BM_InterleavedWrite/{d}"] = "bench_objecter"
PROG["BM_RoundTripInTurns"] = "bench_msg"
PROG["BM_ProtectionInTurns/0"] = PROG["BM_ProtectionInTurns/1"] = "bench_msg"

# The FIFO beside Redis: (case, ours, Redis, (in-turns key, counter of the
# ratio of rates), goal: the least ratio that meets it).
FIFO_VS_REDIS = [
    ("push of a batch of 100 entries", "BM_FifoPushBatch100", "BM_RedisRpushPipelined100",
     ("BM_InterleavedBatch", "batch_rate_vs_redis"), 1.0),
    ("listing 1000 entries", "BM_FifoList1000", "BM_RedisLrange1000",
     ("BM_InterleavedBatch", "list_rate_vs_redis"), 0.5),
    ("16 pushers on one FIFO, one client (Redis: 16 clients)", "BM_FifoPushers16", "BM_RedisClients16",
     ("BM_InterleavedPushers16", "rate_vs_redis"), 1.0),
    ("push of one entry", "BM_FifoPushSingle/0", "BM_RedisRpushSingle",
     ("BM_InterleavedSingle", "rate_vs_redis"), 0.8),
]
# Cost per entry: (label, key, items per iteration or None for the rate's own).
PER_ENTRY = [
    ("FIFO client, push of a batch of 100 (whole client process)", "BM_FifoPushBatch100"),
    ("FIFO client, listing 1000 (whole client process)", "BM_FifoList1000"),
    ("OSD store alone, push_part of 100 (in process, no network)", "BM_StorePushPart100"),
    ("OSD store alone, the part_list calls of a listing of 1000", "BM_StorePartList1000"),
]
for _, ours, theirs, (turns, _c), _g in FIFO_VS_REDIS:
    PROG.setdefault(ours, "bench_fifo")
    PROG.setdefault(theirs, "bench_fifo")
    PROG[turns] = "bench_fifo"
for _, key in PER_ENTRY:
    PROG[key] = "bench_fifo"

# Each stage adds one layer to the road before it (1 in flight): (label, from,
# to, the same difference from batches taken in turns: (key, counter to, counter from)).
STAGES = [
    ("framing, checksums, the messenger's threads", "BM_AsioPingPong/1", "BM_MsgrPingPongFast/1",
     ("BM_RoundTripInTurns", "fast_us", "asio_us")),
    ("an OSD request message: encode, decode, reply", "BM_MsgrPingPongFast/1", "BM_EchoWrite/1", None),
    ("the daemon's OSD: decode, placement, execution, store, duplicate table",
     "BM_EchoWrite/1", "BM_DaemonWrite/1", None),
    ("the engine: targeting, tracking, completion on the caller's executor",
     "BM_DaemonWrite/1", "BM_EngineWrite/1", ("BM_InterleavedWrite/1", "engine_us", "bare_us")),
    ("the client API over the engine", "BM_EngineWrite/1", "BM_ClientWriteSingle", None),
    ("the FIFO client and the class call", "BM_ClientWriteSingle", "BM_FifoPushSingle/0", None),
    ("  of which the class call (push_part by hand)", "BM_ClientWriteSingle", "BM_PushPartDirect", None),
    ("  of which the FIFO client's own work", "BM_PushPartDirect", "BM_FifoPushSingle/0", None),
    ("side road: the dispatch thread's hop instead of fast dispatch",
     "BM_MsgrPingPongFast/1", "BM_MsgrPingPongDispatchThread/1",
     ("BM_RoundTripInTurns", "dispatch_us", "fast_us")),
]


# Benchmarks that take (connections, in flight) name one request in flight
# per connection as others do with the connection count alone.
ALIASES = {
    "BM_DaemonWrite/1/1": "BM_DaemonWrite/1",
    "BM_DaemonWrite/16/1": "BM_DaemonWrite/16",
}


def key_of(name):
    # "BM_AsioPingPong/1/min_time:2.000/real_time" -> "BM_AsioPingPong/1";
    # "BM_RedisClients16/real_time/threads:16" -> "BM_RedisClients16".
    parts = name.split("/")
    key = "/".join([parts[0]] + [p for p in parts[1:] if re.fullmatch(r"-?\d+", p)])
    return ALIASES.get(key, key)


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
                    runs[k] = {"error": b.get("error_message") or "error"}
                else:
                    runs[k] = b
        rounds.append(runs)
    return rounds


rounds = load_rounds()
if not rounds:
    sys.exit(f"bench.sh: no results under {out_dir}")
RATE = "items_per_second"


def value(r, key, field):
    b = r.get((PROG.get(key, ""), key))
    if not b or "error" in b:
        return None
    v = b.get(field)
    return float(v) if isinstance(v, (int, float)) and v > 0 else None


def per_round(f, *wanted):
    """f(values) in each round where every (key, field) of `wanted` was measured."""
    out = []
    for r in rounds:
        vals = [value(r, k, fld) for k, fld in wanted]
        if all(v is not None for v in vals):
            out.append(f(*vals))
    return out


def samples(key, field=RATE):
    return per_round(lambda v: v, (key, field))


def missing(key):
    for r in rounds:
        b = r.get((PROG.get(key, ""), key))
        if b and "error" in b:
            return f"n/a ({b['error']})"
    return "n/a (not run)"


def rate(v):
    if v >= 1e6:
        return f"{v / 1e6:.2f}M"
    if v >= 1e3:
        return f"{v / 1e3:.1f}k"
    return f"{v:.0f}"


def ratio_fmt(v):
    return f"{v:.2f}"


def us_fmt(v):
    return f"{v:.1f}"


def signed_fmt(v):
    return f"{v:+.1f}"


def spread(vals, fmt):
    if not vals:
        return "n/a"
    lo, hi = fmt(min(vals)), fmt(max(vals))
    m = fmt(statistics.median(vals))
    return m if lo == hi else f"{m} [{lo}..{hi}]"


def table(title, rows, base_key, note=None):
    print(f"### {title}")
    print()
    if note:
        print(note)
        print()
    print("| road | benchmark | rate/s | µs per request | vs bare Asio |")
    print("|---|---|---|---|---|")
    base_depth = int(base_key.rsplit("/", 1)[1])
    for label, prog, key, depth in rows:
        rates = samples(key)
        if not rates:
            print(f"| {label} | {prog} {key} | {missing(key)} | | |")
            continue
        # The mean time from sending a request to its reply, with `depth`
        # of them in flight at once.
        times = [depth / v * 1e6 for v in rates]
        if key == base_key:
            vs = "1"
        elif depth == base_depth:
            vs = spread(per_round(lambda a, b: a / b, (key, RATE), (base_key, RATE)), ratio_fmt)
        else:
            vs = "-"
        print(f"| {label} | {prog} {key} | {spread(rates, rate)} | {spread(times, us_fmt)} | {vs} |")
    print()
    base = samples(base_key)
    if len(base) > 1 and max(base) > 1.5 * min(base):
        print(f"The bare baseline itself ranged {rate(min(base))}..{rate(max(base))}/s over the rounds "
              f"({max(base) / min(base):.1f}x): the machine's load changed")
        print("during the run, and with it how fast a sleeping thread wakes. Ratios taken in turns")
        print("(below) hold better than those across separate runs.")
        print()


print(f"## {len(rounds)} round(s); medians over the rounds, [min..max] beside them")
print()
print("Rate: requests answered per second. µs per request: in flight / rate, the mean time")
print("from sending a request to its reply. vs bare Asio: this road's rate over the bare Asio")
print("ping-pong's at the same number in flight, taken within each round. 128-byte requests.")
print()
table("1 in flight", ROWS_1, "BM_AsioPingPong/1")
table("16 in flight", ROWS_16, "BM_AsioPingPong/16",
      "The ping-pongs, the echo and the daemon write use 16 connections with one request each,\n"
      "the daemon write on one connection keeps 16 in flight on it; the engine keeps 16 (64)\n"
      "writes to 16 objects in flight through one client, each completion, run on the\n"
      "benchmark's thread, submitting the next; the FIFO row is 16 pushers on one FIFO through\n"
      "one client; Redis is 16 clients, one connection each.")

print("### Batches taken in turns (each pair saw the same load)")
print()
print("| comparison | interleaved batches | separate runs |")
print("|---|---|---|")
print("| messenger fast dispatch / bare Asio, round-trip time, 1 in flight | "
      f"{spread(samples('BM_RoundTripInTurns', 'fast_vs_asio'), ratio_fmt)} | "
      f"{spread(per_round(lambda f, a: a / f, ('BM_MsgrPingPongFast/1', RATE), ('BM_AsioPingPong/1', RATE)), ratio_fmt)} |")
print("| dispatch thread / fast dispatch, round-trip time, 1 in flight | "
      f"{spread(samples('BM_RoundTripInTurns', 'dispatch_vs_fast'), ratio_fmt)} | "
      f"{spread(per_round(lambda d, f: f / d, ('BM_MsgrPingPongDispatchThread/1', RATE), ('BM_MsgrPingPongFast/1', RATE)), ratio_fmt)} |")
for d in (1, 16, 64):
    print(f"| engine write / bare messenger write to the same OSD, time, {d} in flight | "
          f"{spread(samples(f'BM_InterleavedWrite/{d}', 'ratio'), ratio_fmt)} | "
          f"{spread(per_round(lambda e, b: b / e, (f'BM_EngineWrite/{d}', RATE), (f'BM_BareWrite/{d}', RATE)), ratio_fmt)} |")
print()

print("### Frame protection, taken in turns (checksum only is the frame of before authentication)")
print()
print("| protection | small round trip, µs (1 in flight) | time vs checksum | 4 MiB messages, MiB/s (4 in flight) | throughput vs checksum |")
print("|---|---|---|---|---|")
for p in ("checksum", "integrity", "encryption"):
    small = spread(samples("BM_ProtectionInTurns/0", f"{p}_us"), us_fmt)
    large = spread(samples("BM_ProtectionInTurns/1", f"{p}_mib_s"), lambda v: f"{v:.0f}")
    if p == "checksum":
        rs = rl = "1"
    else:
        rs = spread(samples("BM_ProtectionInTurns/0", f"{p}_vs_checksum"), ratio_fmt)
        rl = spread(samples("BM_ProtectionInTurns/1", f"{p}_vs_checksum"), ratio_fmt)
    print(f"| {p} | {small} | {rs} | {large} | {rl} |")
print()

print("### Per stage, 1 in flight: µs each stage adds to the one before")
print()
print("| stage added | from | to | µs added | in turns |")
print("|---|---|---|---|---|")
for label, a, b, turns in STAGES:
    d = per_round(lambda x, y: 1e6 / y - 1e6 / x, (a, RATE), (b, RATE))
    t = spread(per_round(lambda x, y: x - y, (turns[0], turns[1]), (turns[0], turns[2])),
               signed_fmt) if turns else ""
    print(f"| {label} | {a} | {b} | {spread(d, signed_fmt)} | {t} |")
print()

print("### The FIFO beside Redis")
print()
print("Ratio: the FIFO's rate over Redis's (entries per second), taken within each round;")
print("in turns: from the benchmark that times both in alternate batches, preferred for the")
print("goal; separate runs: from the two benchmarks run one after the other.")
print()
print("| case | FIFO entries/s | Redis entries/s | ratio in turns | ratio, separate runs | goal |")
print("|---|---|---|---|---|---|")
fifo_goals = []
for label, ours, theirs, (turns, counter), goal in FIFO_VS_REDIS:
    in_turns = samples(turns, counter)
    separate = per_round(lambda a, b: a / b, (ours, RATE), (theirs, RATE))
    vals = in_turns or separate
    if vals:
        verdict = "met" if statistics.median(vals) >= goal else "missed"
        goal_txt = f">= {goal:g}x: {verdict}"
    else:
        goal_txt = f">= {goal:g}x: not measured"
    how = " (in turns)" if in_turns else " (separate runs)" if separate else ""
    fifo_goals.append((f"FIFO {label} >= {goal:g}x Redis{how}",
                       vals, lambda v, g=goal: v >= g))
    print(f"| {label} | {spread(samples(ours), rate)} | {spread(samples(theirs), rate)} "
          f"| {spread(in_turns, ratio_fmt)} | {spread(separate, ratio_fmt)} | {goal_txt} |")
print()
print("Per entry: the FIFO rows' time is the whole request's (both ends and the wire) over")
print("its entries, their allocations the client process's; the store rows run the OSD's")
print("side alone (CPU of one thread).")
print()
print("| cost per entry | benchmark | µs per entry | allocations per entry |")
print("|---|---|---|---|")
for label, key in PER_ENTRY:
    us = [1e6 / v for v in samples(key)]
    print(f"| {label} | {key} | {spread(us, lambda v: f'{v:.2f}')} "
          f"| {spread(samples(key, 'allocs_per_entry'), lambda v: f'{v:.2f}')} |")
print()

print("### Goals")
print()
goals = [
    ("engine write, 1 in flight, >= 0.8x bare Asio 1",
     per_round(lambda a, b: a / b, ("BM_EngineWrite/1", RATE), ("BM_AsioPingPong/1", RATE)),
     lambda v: v >= 0.8),
    ("engine write, 16 in flight, >= 0.7x bare Asio 16",
     per_round(lambda a, b: a / b, ("BM_EngineWrite/16", RATE), ("BM_AsioPingPong/16", RATE)),
     lambda v: v >= 0.7),
    ("FIFO push of one entry >= 1x Redis RPUSH, one client",
     per_round(lambda a, b: a / b, ("BM_FifoPushSingle/0", RATE), ("BM_RedisRpushSingle", RATE)),
     lambda v: v >= 1.0),
]
# The round-trip ratio from batches taken in turns where the benchmark has
# them, else from the separate runs.
dispatch = samples("BM_RoundTripInTurns", "dispatch_vs_fast")
how = "batches in turns"
if not dispatch:
    dispatch = per_round(lambda d, f: f / d, ("BM_MsgrPingPongDispatchThread/1", RATE),
                         ("BM_MsgrPingPongFast/1", RATE))
    how = "separate runs"
goals.append((f"dispatch-thread round trip <= 1.3x the fast path's, 1 in flight ({how})",
              dispatch, lambda v: v <= 1.3))
goals.append(("small round trip with frame authentication (integrity) <= 1.05x checksum only's time",
              samples("BM_ProtectionInTurns/0", "integrity_vs_checksum"), lambda v: v <= 1.05))
goals.append(("4 MiB messages with frame authentication (integrity) >= 0.8x checksum only's throughput",
              samples("BM_ProtectionInTurns/1", "integrity_vs_checksum"), lambda v: v >= 0.8))
goals += fifo_goals
for label, vals, ok in goals:
    if not vals:
        print(f"- {label}: not measured")
        continue
    verdict = "met" if ok(statistics.median(vals)) else "missed"
    print(f"- {label}: {spread(vals, ratio_fmt)}x: {verdict}")
PY
}

# ---- canned results for the self-test ------------------------------------------------

selftest() {
  local dir
  dir=$(mktemp -d)
  mkdir -p "$dir/round-1" "$dir/round-2"
  # Round 1 and 2: bare Asio 10k/s and 11k/s, the engine 9k/s and 8.8k/s,
  # the dispatch-thread path 1.5x the fast path's time in separate runs but
  # 1.2x in batches taken in turns (round 1 only), one benchmark failed.
  local r asio eng turns
  for r in 1 2; do
    turns=
    if [ "$r" = 1 ]; then
      asio=10000 eng=9000
      turns=',
 {"name": "BM_RoundTripInTurns/min_time:3.000/real_time", "run_type": "iteration",
  "asio_us": 80.0, "fast_us": 88.0, "dispatch_us": 105.6, "fast_vs_asio": 1.1, "dispatch_vs_fast": 1.2}'
    else
      asio=11000 eng=8800
    fi
    cat >"$dir/round-$r/bench_msg.json" <<EOF
{"context": {}, "benchmarks": [
 {"name": "BM_AsioPingPong/1/min_time:2.000/real_time", "run_type": "iteration", "items_per_second": $asio},
 {"name": "BM_AsioPingPong/16/min_time:2.000/real_time", "run_type": "iteration", "items_per_second": 320000},
 {"name": "BM_MsgrPingPongFast/1/min_time:2.000/real_time", "run_type": "iteration", "items_per_second": 9000},
 {"name": "BM_MsgrPingPongDispatchThread/1/min_time:2.000/real_time", "run_type": "iteration", "items_per_second": 6000}$turns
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
 {"name": "BM_FifoPushBatch100/real_time", "run_type": "iteration", "items_per_second": 250000, "allocs_per_entry": 1.6},
 {"name": "BM_RedisRpushPipelined100/real_time", "run_type": "iteration", "items_per_second": 500000},
 {"name": "BM_InterleavedBatch/real_time", "run_type": "iteration", "batch_rate_vs_redis": 0.$((r + 5)), "list_rate_vs_redis": 0.4},
 {"name": "BM_FifoList1000/real_time", "run_type": "iteration", "items_per_second": 800000, "allocs_per_entry": 2.0},
 {"name": "BM_RedisLrange1000/real_time", "run_type": "iteration", "items_per_second": 1000000},
 {"name": "BM_StorePushPart100", "run_type": "iteration", "items_per_second": 1000000, "allocs_per_entry": 4},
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
    '| engine write / bare messenger write to the same OSD, time, 1 in flight | 1.25 | n/a |'
    '| dispatch thread / fast dispatch, round-trip time, 1 in flight | 1.20 | 1.50 |'
    '| framing, checksums, the messenger'"'"'s threads | BM_AsioPingPong/1 | BM_MsgrPingPongFast/1 | +15.7 [+11.1..+20.2] | +8.0 |'
    '- engine write, 1 in flight, >= 0.8x bare Asio 1: 0.85 [0.80..0.90]x: met'
    '- dispatch-thread round trip <= 1.3x the fast path'"'"'s, 1 in flight (batches in turns): 1.20x: met'
    '- FIFO push of one entry >= 1x Redis RPUSH, one client: not measured'
    '| push of a batch of 100 entries | 250.0k | 500.0k | 0.65 [0.60..0.70] | 0.50 | >= 1x: missed |'
    '| listing 1000 entries | 800.0k | 1.00M | 0.40 | 0.80 | >= 0.5x: missed |'
    '| push of one entry | n/a | n/a | n/a | n/a | >= 0.8x: not measured |'
    '| OSD store alone, push_part of 100 (in process, no network) | BM_StorePushPart100 | 1.00 | 4.00 |'
    '- FIFO listing 1000 entries >= 0.5x Redis (in turns): 0.40x: missed'
    '- FIFO push of one entry >= 0.8x Redis: not measured'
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
  local jobs=${BENCH_JOBS:-$(nproc)} t
  if ! cmake --build "$build" -j "$jobs" --target vesk-cluster "${programs[@]}" >"$build/bench-build.log" 2>&1; then
    # One program that does not build loses its rows, not the run.
    for t in vesk-cluster "${programs[@]}"; do
      cmake --build "$build" -j "$jobs" --target "$t" >"$build/bench-build-$t.log" 2>&1 ||
        echo "bench.sh: $t does not build (see $build/bench-build-$t.log); an older build of it, if any, runs" >&2
    done
  fi
  bin=${VESK_CLUSTER_BIN:-$build/src/cluster/vesk-cluster}
  benchdir=$build/src/test/bench
}

start_cluster() {
  cluster=$build/bench-cluster
  trap 'VESK_CLUSTER_BIN="$bin" "$root/scripts/cluster.sh" stop "$cluster"' EXIT
  trap 'exit 130' INT TERM
  # One left running by a run that was killed would refuse the start.
  VESK_CLUSTER_BIN="$bin" "$root/scripts/cluster.sh" stop "$cluster"
  VESK_CLUSTER_BIN="$bin" "$root/scripts/cluster.sh" start "$cluster" >/dev/null
  export VESK_CONF=$cluster/vesk.conf
  daemon_pid=$(cat "$cluster/vesk-cluster.pid")
}

# The benchmarks each program runs (a --benchmark_filter).
filter_of() {
  case "$1" in
    bench_msg) echo 'BM_(AsioPingPong|MsgrPingPongFast|MsgrPingPongDispatchThread)/|BM_RoundTripInTurns' ;;
    bench_osd) echo 'BM_(EchoWrite|DaemonWrite)/' ;;
    bench_objecter) echo 'BM_(InterleavedWrite|EngineWrite|BareWrite)/' ;;
    bench_fifo)
      echo 'BM_(FifoPushSingle|ClientWriteSingle|PushPartDirect|RedisRpushSingle|FifoPushers16|RedisClients16|FifoPushBatch100|RedisRpushPipelined100|FifoList1000|RedisLrange1000|Interleaved|Store)'
      ;;
  esac
}

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

run() {
  prepare
  start_cluster
  local rounds=${BENCH_ROUNDS:-3} min_time=${BENCH_MIN_TIME:-0.5}
  local out=$build/bench-results
  rm -rf "$out"
  mkdir -p "$out"
  local load_start
  load_start=$(loadavg)
  echo "bench.sh: $rounds rounds; results and logs in $out"
  local r p order
  for r in $(seq "$rounds"); do
    mkdir -p "$out/round-$r"
    # Every other round in the reverse order, so that a drift of the load
    # over a round does not always favour the same programs.
    order=("${programs[@]}")
    if [ $((r % 2)) = 0 ]; then
      order=()
      for p in "${programs[@]}"; do order=("$p" "${order[@]}"); done
    fi
    for p in "${order[@]}"; do
      if [ ! -x "$benchdir/$p" ]; then
        echo "bench.sh: $benchdir/$p not built; its rows stay empty" >&2
        continue
      fi
      echo "bench.sh: round $r/$rounds: $p"
      # A program that hangs loses its rows of this round, not the run.
      if ! (cd "$out/round-$r" && timeout -k 10 240 "$benchdir/$p" \
              --benchmark_filter="$(filter_of "$p")" --benchmark_min_time="$min_time" \
              --benchmark_out_format=json --benchmark_out="$out/round-$r/$p.json" \
              >"$p.log" 2>&1); then
        echo "bench.sh: round $r: $p failed; see $out/round-$r/$p.log" >&2
      fi
    done
  done
  local load_end
  load_end=$(loadavg)
  local commit build_type
  commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
  git -C "$root" diff --quiet HEAD 2>/dev/null || commit+=" with local changes"
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
  {
    echo "Machine: $(nproc) cores ($(uname -m)), load average $load_start at the start and $load_end at the end"
    echo "(other programs ran beside these benchmarks unless the load was low); $(date -u '+%Y-%m-%d %H:%M UTC')."
    echo "Tree: $commit; build: $build ($build_type)."
    echo
    report "$out"
  } | tee "$out/report.md"
}

# ---- profile -------------------------------------------------------------------------

stat_events=task-clock,context-switches,cpu-migrations,raw_syscalls:sys_enter
for s in futex epoll_wait sendmsg sendto write writev recvfrom recvmsg read readv; do
  stat_events+=,syscalls:sys_enter_$s
done

# Runs one benchmark program and, once it is past its setup, counts (perf
# stat) and then samples (perf record -g) the daemon and the program for 2 s
# each. The program's arguments after the tag must keep it running 6 s.
profile_one() {
  local p=$1 bench=$2 tag=$3
  shift 3
  echo "bench.sh: profiling $p $bench"
  "$benchdir/$p" --benchmark_filter="$bench" "$@" >"$out/$tag.bench.log" 2>&1 &
  local client=$! side pid pids=()
  sleep 1.5  # past the setup: pools, FIFO creation
  for side in daemon client; do
    [ "$side" = daemon ] && pid=$daemon_pid || pid=$client
    perf stat -x, -e "$stat_events" -o "$out/$tag.$side.stat" -p "$pid" -- sleep 2 \
      >/dev/null 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}" || echo "bench.sh: perf stat failed for $tag" >&2
  pids=()
  for side in daemon client; do
    [ "$side" = daemon ] && pid=$daemon_pid || pid=$client
    perf record -g -o "$out/$tag.$side.data" -p "$pid" -- sleep 2 >"$out/$tag.$side.record.log" 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}" || echo "bench.sh: perf record failed for $tag; see $out/$tag.*.record.log" >&2
  wait "$client" || echo "bench.sh: $p failed; see $out/$tag.bench.log" >&2
}

# Per request, from the counts of one profile_one: requests are the replies
# the daemon sent (one send call each at one in flight), or for the bare
# ping-pong, where both ends are the one program, half its send calls.
per_request() {
  python3 - "$out" "$@" <<'PY'
import os, sys

out = sys.argv[1]
SENDS = ("sendmsg", "sendto", "write", "writev")
RECVS = ("recvfrom", "recvmsg", "read", "readv")


def counts(path):
    c = {}
    try:
        with open(path) as f:
            for line in f:
                fields = line.strip().split(",")
                if len(fields) < 3 or line.startswith("#"):
                    continue
                try:
                    c[fields[2].split(":")[-1].replace("sys_enter_", "")] = float(fields[0])
                except ValueError:
                    pass  # "<not counted>" / "<not supported>"
    except OSError:
        pass
    return c


print("| run | process | CPU busy | CPU µs/request | context switches/request | syscalls/request |"
      " epoll_wait | futex | sends | receives |")
print("|---|---|---|---|---|---|---|---|---|---|")
for tag, label in zip(sys.argv[2::2], sys.argv[3::2]):
    d = counts(os.path.join(out, f"{tag}.daemon.stat"))
    c = counts(os.path.join(out, f"{tag}.client.stat"))
    if tag == "asio":
        requests = sum(c.get(s, 0) for s in SENDS) / 2
        sides = [("program (both ends)", c)]
    else:
        requests = sum(d.get(s, 0) for s in SENDS)
        sides = [("daemon", d), ("client", c)]
    if requests <= 0:
        print(f"| {label} | | n/a (perf stat counted nothing) | | | | | | | |")
        continue
    for name, s in sides:
        per = lambda k: f"{s.get(k, 0) / requests:.2f}"
        print(f"| {label} | {name} | {s.get('task-clock', 0) / 2000:.0%} "
              f"| {s.get('task-clock', 0) * 1000 / requests:.1f} | {per('context-switches')} "
              f"| {per('sys_enter')} | {per('epoll_wait')} | {per('futex')} "
              f"| {sum(s.get(k, 0) for k in SENDS) / requests:.2f} "
              f"| {sum(s.get(k, 0) for k in RECVS) / requests:.2f} |")
print()
print(f"Requests counted: the daemon's send calls over the 2 s (one reply each), or half the")
print(f"ping-pong program's. CPU busy: the process's CPU time over the 2 s, all its threads.")
PY
}

profile() {
  command -v perf >/dev/null || { echo "bench.sh: perf is not installed" >&2; exit 1; }
  prepare
  start_cluster
  out=$build/bench-profile
  rm -rf "$out"
  mkdir -p "$out"
  profile_one bench_msg 'BM_AsioPingPong/1/' asio --benchmark_repetitions=4
  profile_one bench_osd 'BM_DaemonWrite/1/' daemon-write --benchmark_repetitions=4
  profile_one bench_fifo 'BM_FifoPushSingle/0' fifo-push --benchmark_min_time=8
  # Entries in bulk: where each end spends its time per entry (no table per
  # request: a listing's reply takes several send calls).
  profile_one bench_fifo 'BM_FifoPushBatch100' fifo-batch --benchmark_min_time=8
  profile_one bench_fifo 'BM_FifoList1000' fifo-list --benchmark_min_time=8
  echo
  echo "### Per request, 1 in flight (perf stat, 2 s each)"
  echo
  per_request asio "bare Asio ping-pong" daemon-write "daemon OSD write" fifo-push "FIFO push"
  local tag side
  for tag in asio daemon-write fifo-push fifo-batch fifo-list; do
    for side in daemon client; do
      [ -s "$out/$tag.$side.data" ] || continue
      [ "$tag" = asio ] && [ "$side" = daemon ] && continue
      echo
      echo "### Where the $side's CPU time goes: $tag (perf report --no-children, >= 2%)"
      echo
      echo '```'
      # First by thread and binary (kernel or our own code), then by function.
      perf report -i "$out/$tag.$side.data" --no-children --percent-limit 2 --stdio -g none \
        --sort comm,dso 2>/dev/null | grep -v '^#' | grep -v '^$' | head -8 || true
      echo
      perf report -i "$out/$tag.$side.data" --no-children --percent-limit 2 --stdio -g none \
        --sort comm,dso,sym 2>/dev/null | grep -v '^#' | grep -v '^$' | cut -c1-150 | head -20 || true
      echo '```'
    done
  done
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
