vesk_add_bench(bench_buffer SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_buffer.cc LIBS vesk-common)
