lantix_bench(spf SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/spf_bench.cpp DEPS lantix_spf lantix_store)
