vesk_add_bench(bench_objecter SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_objecter.cc
  LIBS osdc cls_fifo_types)
# The table code of scripts/bench.sh on canned results: no build, no cluster.
add_test(NAME bench_sh_selftest COMMAND ${PROJECT_SOURCE_DIR}/scripts/bench.sh selftest)
set_tests_properties(bench_sh_selftest PROPERTIES LABELS unit TIMEOUT 60)
