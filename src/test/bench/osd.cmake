vesk_add_bench(bench_osd SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_osd.cc
  ${CMAKE_CURRENT_LIST_DIR}/bench_osd_daemon.cc LIBS osd-server)
