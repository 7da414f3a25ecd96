lantix_bench(extract_isis SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/extract_isis_bench.cpp DEPS lantix_topology lantix_isis)
