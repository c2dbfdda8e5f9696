vesk_add_bench(bench_osd SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_osd.cc LIBS osd-server)
