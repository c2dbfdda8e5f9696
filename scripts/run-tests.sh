#!/usr/bin/env bash
# Builds and runs every test: the unit tests, the integration tests against a
# cluster started for them (scripts/cluster.sh), the messenger's tests under the
# sanitizers, then the fuzz targets for a short bounded time each
# (VESK_FUZZ_SECONDS, default 20).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

# A compiler warning in our sources fails the build.
VESK_WERROR=ON "$root/scripts/build.sh"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs" -L unit

# The messenger's, the monitor's and the OSDs' tests once more under AddressSanitizer and UBSan: threads,
# shutdown with traffic in flight and hostile peers are where memory errors hide.
if [ ! -f "$root/build-asan/build.ninja" ]; then
  cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVESK_SANITIZE=ON -DVESK_BENCH=OFF >/dev/null
fi
cmake --build "$root/build-asan" -j "$jobs" --target test_msg_codec test_messenger test_msgr_writes test_mon_core \
  test_monitor_shutdown test_osd_store test_osd_core test_osd_network test_cls_fifo test_cls_fifo_driver \
  test_objecter test_objecter_cluster test_linger test_engine_shutdown_cluster test_watch_notify_cluster \
  test_osdc_maps_cluster test_listing_engine_cluster test_enumerate_cluster test_neotalvo_tokens_cluster
"$root/build-asan/src/test/msg/test_msg_codec" --gtest_brief=1
"$root/build-asan/src/test/msg/test_messenger" --gtest_brief=1
"$root/build-asan/src/test/msg/test_msgr_writes" --gtest_brief=1
"$root/build-asan/src/test/mon/test_mon_core" --gtest_brief=1
"$root/build-asan/src/test/mon/test_monitor_shutdown" --gtest_brief=1
"$root/build-asan/src/test/osd_server/test_osd_store" --gtest_brief=1
"$root/build-asan/src/test/osd_server/test_osd_core" --gtest_brief=1
"$root/build-asan/src/test/osd_server/test_osd_network" --gtest_brief=1
"$root/build-asan/src/test/osdc/test_objecter" --gtest_brief=1
"$root/build-asan/src/test/watch_notify/test_linger" --gtest_brief=1

# The threaded tests (messenger, monitor, OSDs, the OSD client engine, and the timer and log threads
# under them) once more under ThreadSanitizer. Coroutine tests stay out: it cannot follow their
# stack switches.
if [ ! -f "$root/build-tsan/build.ninja" ]; then
  cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVESK_TSAN=ON -DVESK_BENCH=OFF >/dev/null
fi
tsan_tests=(msg/test_messenger msg/test_msgr_writes mon/test_mon_core mon/test_monitor_shutdown mon/test_monclient_refused
  mon/test_monclient_badmap mon/test_monclient_auth
  osd_server/test_osd_store osd_server/test_osd_core osd_server/test_osd_network
  osd_server/test_osd_real_map osdc/test_objecter watch_notify/test_linger osdc_maps/test_osdc_maps timer/test_timer
  log/test_log)
cmake --build "$root/build-tsan" -j "$jobs" --target "${tsan_tests[@]##*/}"
for t in "${tsan_tests[@]}"; do
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$root/build-tsan/src/test/$t" --gtest_brief=1
done

# The tests labelled "cluster" run against a cluster started for them, which
# is stopped again however they end.
if [ -n "$(ctest --test-dir "$root/build" -N -L cluster | grep 'Test *#')" ]; then
  cluster_dir="$root/build/cluster-test"
  trap '"$root/scripts/cluster.sh" stop "$cluster_dir"' EXIT
  trap 'exit 130' INT TERM
  "$root/scripts/cluster.sh" start "$cluster_dir"
  VESK_CONF="$cluster_dir/vesk.conf" \
    ctest --test-dir "$root/build" --output-on-failure -j "$jobs" -L cluster
  # The FIFO test program and its driver once more under the sanitizers, on the
  # same cluster: the whole client stack runs in them, coroutines included;
  # then the engine's cluster tests, and the client API's operations started
  # after their arguments are gone.
  asan_cluster_tests=(cls_fifo/test_cls_fifo cls_fifo/test_cls_fifo_driver osdc/test_objecter_cluster
    osdc/test_engine_shutdown_cluster watch_notify/test_watch_notify_cluster osdc_maps/test_osdc_maps_cluster
    listing/test_listing_engine_cluster listing/test_enumerate_cluster neotalvo/test_neotalvo_tokens_cluster)
  for t in "${asan_cluster_tests[@]}"; do
    VESK_CONF="$cluster_dir/vesk.conf" "$root/build-asan/src/test/$t" --gtest_brief=1
  done
  "$root/scripts/cluster.sh" stop "$cluster_dir"
  trap - EXIT INT TERM

  # The engine's cluster tests (requests, maps, watch/notify, listing and
  # enumeration, and a handle shut down with requests of every kind held)
  # once more under ThreadSanitizer, against a daemon built with it: replies,
  # maps and resets then come from threads that it watches too. The daemon
  # reports what it finds to files instead of stopping, and any report fails
  # the run.
  tsan_cluster_tests=(osdc/test_objecter_cluster osdc_maps/test_osdc_maps_cluster
    watch_notify/test_watch_notify_cluster listing/test_listing_engine_cluster
    osdc/test_engine_shutdown_cluster)
  cmake --build "$root/build-tsan" -j "$jobs" --target vesk-cluster "${tsan_cluster_tests[@]##*/}"
  tsan_cluster_dir="$root/build-tsan/cluster-test"
  rm -rf "$tsan_cluster_dir"
  mkdir -p "$tsan_cluster_dir"
  trap '"$root/scripts/cluster.sh" stop "$tsan_cluster_dir"' EXIT
  trap 'exit 130' INT TERM
  TSAN_OPTIONS="halt_on_error=0 log_path=$tsan_cluster_dir/daemon-tsan" \
    VESK_CLUSTER_BIN="$root/build-tsan/src/cluster/vesk-cluster" \
    "$root/scripts/cluster.sh" start "$tsan_cluster_dir"
  for t in "${tsan_cluster_tests[@]}"; do
    VESK_CONF="$tsan_cluster_dir/vesk.conf" TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      timeout 900 "$root/build-tsan/src/test/$t" --gtest_brief=1
  done
  "$root/scripts/cluster.sh" stop "$tsan_cluster_dir"
  trap - EXIT INT TERM
  if compgen -G "$tsan_cluster_dir/daemon-tsan*" >/dev/null; then
    cat "$tsan_cluster_dir"/daemon-tsan* >&2
    echo "run-tests.sh: ThreadSanitizer reported on the cluster daemon" >&2
    exit 1
  fi
fi

if [ ! -f "$root/build-fuzz/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_FUZZ=ON >/dev/null
fi
cmake --build "$root/build-fuzz" -j "$jobs"
if [ -n "$(ctest --test-dir "$root/build-fuzz" -N -L fuzz | grep 'Test *#')" ]; then
  ctest --test-dir "$root/build-fuzz" --output-on-failure -j "$jobs" -L fuzz
fi
