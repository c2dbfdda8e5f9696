vesk_add_bench(bench_async SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_async.cc LIBS spawn)
