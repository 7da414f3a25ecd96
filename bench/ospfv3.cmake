lantix_bench(ospfv3 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ospfv3_bench.cpp DEPS lantix_ospf_v3)
