lantix_bench(metrics SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/metrics_bench.cpp DEPS lantix_metrics)
