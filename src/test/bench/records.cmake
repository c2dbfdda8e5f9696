vesk_add_bench(bench_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_records.cc LIBS vesk-common)
