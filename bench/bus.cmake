lantix_bench(bus SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bus_bench.cpp DEPS lantix_bus)
