vesk_add_bench(bench_log SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_log.cc LIBS vesk-common)
