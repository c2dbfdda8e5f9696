vesk_add_bench(bench_objecter SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_objecter.cc
  LIBS osdc cls_fifo_types)
