lantix_bench(isis SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/isis_bench.cpp DEPS lantix_isis)
