lantix_bench(topology SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/topology_bench.cpp DEPS lantix_topology)
