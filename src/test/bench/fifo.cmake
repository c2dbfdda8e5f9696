# The FIFO client beside a Redis list (needs a running cluster and
# redis-server; see bench_fifo.cc).
if(TARGET neotalvo_cls_fifo)
  vesk_add_bench(bench_fifo SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_fifo.cc
    LIBS neotalvo_cls_fifo cls_fifo osd-server)
endif()
