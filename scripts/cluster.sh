#!/usr/bin/env bash
# Starts, stops and shows our test cluster (vesk-cluster: a monitor and its
# OSDs on 127.0.0.1, on free ports).
#
#   scripts/cluster.sh start [RUN_DIR]   start in the background, wait until it answers
#   scripts/cluster.sh stop [RUN_DIR]    stop it; nothing of it is left running
#   scripts/cluster.sh status [RUN_DIR]  exit 0 when it runs
#
# RUN_DIR defaults to $VESK_CLUSTER_DIR, else build/cluster. The daemon is
# build/src/cluster/vesk-cluster unless VESK_CLUSTER_BIN names another;
# VESK_CLUSTER_OSDS sets the number of OSDs (3).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmd=${1:-}
dir=${2:-${VESK_CLUSTER_DIR:-$root/build/cluster}}
bin=${VESK_CLUSTER_BIN:-$root/build/src/cluster/vesk-cluster}
pidfile=$dir/vesk-cluster.pid
conf=$dir/vesk.conf
log=$dir/vesk-cluster.log

running_pid() {
  [ -f "$pidfile" ] || return 1
  local pid
  pid=$(cat "$pidfile")
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  # Only our daemon: a stale pid file may name a recycled pid.
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "vesk-cluster" ] || return 1
  echo "$pid"
}

stop() {
  local pid
  if pid=$(running_pid); then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "cluster.sh: vesk-cluster $pid did not stop; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$pidfile"
}

case "$cmd" in
  start)
    if pid=$(running_pid); then
      echo "cluster.sh: already running (pid $pid); VESK_CONF=$conf" >&2
      exit 1
    fi
    [ -x "$bin" ] || { echo "cluster.sh: $bin not built (scripts/build.sh)" >&2; exit 1; }
    mkdir -p "$dir"
    rm -f "$conf"
    setsid "$bin" --run-dir "$dir" --osds "${VESK_CLUSTER_OSDS:-3}" >"$log" 2>&1 </dev/null &
    pid=$!
    echo "$pid" >"$pidfile"
    # The daemon writes the client configuration once its monitor listens.
    # Until then the child may not have become vesk-cluster yet, so only its
    # being alive is checked here, not its name.
    for _ in $(seq 300); do
      [ -s "$conf" ] && break
      if ! kill -0 "$pid" 2>/dev/null; then
        echo "cluster.sh: vesk-cluster exited; its log:" >&2
        tail -n 20 "$log" >&2
        rm -f "$pidfile"
        exit 1
      fi
      sleep 0.1
    done
    if [ ! -s "$conf" ]; then
      echo "cluster.sh: vesk-cluster did not come up; its log:" >&2
      tail -n 20 "$log" >&2
      stop
      exit 1
    fi
    echo "cluster.sh: running (pid $(cat "$pidfile")); point a client at it with:"
    echo "  export VESK_CONF=$conf"
    ;;
  stop)
    stop
    ;;
  status)
    if pid=$(running_pid); then
      echo "cluster.sh: running (pid $pid); VESK_CONF=$conf"
    else
      echo "cluster.sh: not running"
      exit 1
    fi
    ;;
  *)
    echo "usage: $0 start|stop|status [RUN_DIR]" >&2
    exit 2
    ;;
esac
