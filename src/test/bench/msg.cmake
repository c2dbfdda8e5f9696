vesk_add_bench(bench_msg SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_msg.cc LIBS vesk-common)
