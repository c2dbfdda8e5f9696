#!/usr/bin/env bash
# Puts the cluster daemon under hostile and heavy load.
#
#   scripts/stress.sh [hostile]     start a cluster of its own; run the hostile clients
#                                   (test_stress) alone, holding the daemon's resident size to
#                                   bounds, then again while the tests labelled "cluster" run;
#                                   print the daemon's peak resident size; stop the cluster
#   scripts/stress.sh sigterm [N]   N times (50): start the daemon, put traffic on it, stop it
#                                   with SIGTERM; it must exit cleanly every time
#
# The build is build/ (BUILD_DIR names another); the daemon is its
# src/cluster/vesk-cluster unless VESK_CLUSTER_BIN names another.
# VESK_STRESS_ROUNDS (3) sets how often the hostile clients repeat.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${BUILD_DIR:-$root/build}" && pwd)
bin=${VESK_CLUSTER_BIN:-$build/src/cluster/vesk-cluster}
stress=$build/src/test/stress/test_stress
mode=${1:-hostile}

for f in "$bin" "$stress"; do
  [ -x "$f" ] || { echo "stress.sh: $f not built (scripts/build.sh)" >&2; exit 1; }
done

# Large blocks come from and go back to the system at once, so that the
# daemon's resident size shows what it holds rather than what its allocator
# keeps for later.
export MALLOC_MMAP_THRESHOLD_=262144

peak_of() { awk '/^VmHWM:/ { printf "%d MiB\n", $2 / 1024 }' "/proc/$1/status"; }

case "$mode" in
  hostile)
    dir=$build/stress-cluster
    trap 'VESK_CLUSTER_BIN="$bin" "$root/scripts/cluster.sh" stop "$dir"' EXIT
    trap 'exit 130' INT TERM
    # A small byte quota for the store, so that filling it stays cheap,
    # a short frame timeout, so that stalled peers are dropped soon, and a
    # short wait for requests of future maps, so that their expiry is seen;
    # a bound on the replies queued for all peers below what a few hostile
    # peers can queue each; a cap on pools that the clients reach soon; a
    # short idle timeout, so that quiet connections are seen to go; a budget
    # of frames in progress per messenger of two of the largest frames.
    quota_mb=512
    frame_timeout=5
    wait_timeout=5
    backlog_mb=256
    max_pools=256
    idle_timeout=15
    frame_budget_mb=128
    VESK_ARGS="--osd_store_max_bytes=${quota_mb}M --msgr_frame_timeout=$frame_timeout --osd_waiting_op_timeout=$wait_timeout --osd_max_queued_reply_bytes=${backlog_mb}M --mon_max_pools=$max_pools --msgr_idle_timeout=$idle_timeout --msgr_max_partial_frame_bytes=${frame_budget_mb}M" \
      VESK_CLUSTER_BIN="$bin" "$root/scripts/cluster.sh" start "$dir" >/dev/null
    export VESK_STRESS_FRAME_TIMEOUT=$frame_timeout VESK_STRESS_WAIT_TIMEOUT=$wait_timeout
    export VESK_STRESS_BACKLOG_MB=$backlog_mb VESK_STRESS_MAX_POOLS=$max_pools
    export VESK_STRESS_IDLE_TIMEOUT=$idle_timeout VESK_STRESS_FRAME_BUDGET_MB=$frame_budget_mb
    export VESK_CONF=$dir/vesk.conf
    pid=$(cat "$dir/vesk-cluster.pid")
    rounds=${VESK_STRESS_ROUNDS:-3}
    filter='Stress.*-Stress.Load'

    echo "stress.sh: hostile clients alone, the daemon's resident size bounded"
    # Running out of memory first and once, while the daemon has mapped
    # little that it freed: what it keeps mapped after the others would let
    # the requests through. Parked requests going on a timer are first too,
    # while what they hold still shows in the resident size.
    oom=Stress.OutOfMemoryFailsOnlyThatRequest
    VESK_STRESS_PID=$pid VESK_STRESS_QUOTA_MB=$quota_mb \
      "$stress" --gtest_filter="Stress.ParkedRequestsExpireOnATimer:$oom" --gtest_brief=1
    VESK_STRESS_PID=$pid VESK_STRESS_QUOTA_MB=$quota_mb \
      "$stress" --gtest_filter="$filter:$oom" --gtest_repeat="$rounds" --gtest_brief=1
    echo "stress.sh: peak resident size so far: $(peak_of "$pid")"

    # Filling the store (with data, clones, omap entries, names, notify
    # payloads or watches), or holding the daemon's address space to little
    # more than it has, would fail the tests beside: those clients stay out.
    echo "stress.sh: hostile clients while the tests labelled \"cluster\" run"
    alone=Stress.QuotaAnswersNoSpace:$oom
    alone=$alone:Stress.QuotaChargesWhatIsHeld:Stress.NotifyPayloadsAreBoundedAndFreed
    # Past the bound on queued replies, a test's client could be the one
    # closed, on an OSD where no hostile peer holds more.
    alone=$alone:Stress.UnreadPeersAreBoundedTogether:Stress.SlowWatchersAreBoundedAndDropped
    alone=$alone:Stress.WatchesAreChargedAndGoWithTheirClient
    # At the pool cap the tests beside could create none.
    alone=$alone:Stress.PoolsAreCapped
    # The peak of the daemon's resident size would count what the tests
    # beside make it hold; every messenger's budget of frames in progress
    # held by stalled peers would keep the large requests of the tests
    # beside waiting until their frame timeout.
    alone=$alone:Stress.QuotaRefusesAmplifyingRequestsBeforeBuildingThem:Stress.FramesInProgressAreBoundedTogether
    "$stress" --gtest_filter="$filter:$alone" --gtest_repeat="$rounds" \
      --gtest_brief=1 &
    hostile=$!
    rc=0
    ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -L cluster || rc=1
    wait "$hostile" || rc=1
    echo "stress.sh: peak resident size of the daemon: $(peak_of "$pid")"
    exit $rc
    ;;

  sigterm)
    runs=${2:-50}
    dir=$build/stress-sigterm
    mkdir -p "$dir"
    daemon=
    load=
    cleanup() {
      [ -n "$load" ] && kill "$load" 2>/dev/null || true
      [ -n "$daemon" ] && kill -KILL "$daemon" 2>/dev/null || true
    }
    trap cleanup EXIT
    trap 'exit 130' INT TERM
    for i in $(seq "$runs"); do
      rm -f "$dir/vesk.conf"
      "$bin" --run-dir "$dir" --osds 3 >"$dir/vesk-cluster.log" 2>&1 </dev/null &
      daemon=$!
      for _ in $(seq 300); do
        [ -s "$dir/vesk.conf" ] && break
        kill -0 "$daemon" 2>/dev/null || break
        sleep 0.05
      done
      [ -s "$dir/vesk.conf" ] || { echo "stress.sh: run $i: the daemon did not come up" >&2; exit 1; }
      VESK_CONF=$dir/vesk.conf VESK_STRESS_SECONDS=30 \
        "$stress" --gtest_filter=Stress.Load --gtest_brief=1 >/dev/null 2>&1 &
      load=$!
      # Stopped at a different point of its work each time: while the tick
      # runs, while maps go out, while requests are served.
      sleep "$(awk -v s="$RANDOM" 'BEGIN { printf "%.2f", 0.5 + (s % 150) / 100 }')"
      kill -TERM "$daemon"
      status=0
      wait "$daemon" || status=$?
      daemon=
      kill "$load" 2>/dev/null || true
      wait "$load" 2>/dev/null || true
      load=
      if [ "$status" -ne 0 ]; then
        echo "stress.sh: run $i: the daemon ended with status $status on SIGTERM; its log:" >&2
        tail -n 20 "$dir/vesk-cluster.log" >&2
        exit 1
      fi
    done
    echo "stress.sh: the daemon stopped cleanly on SIGTERM under load $runs times out of $runs"
    ;;

  *)
    echo "usage: scripts/stress.sh [hostile | sigterm [N]]" >&2
    exit 2
    ;;
esac
