lantix_bench(collector_io SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/collector_io_bench.cpp
  DEPS lantix_collector)
