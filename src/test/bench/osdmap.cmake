vesk_add_bench(bench_osdmap SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_osdmap.cc LIBS vesk-common)
