vesk_add_bench(bench_listing SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_listing.cc
  LIBS osdc osd-server)
