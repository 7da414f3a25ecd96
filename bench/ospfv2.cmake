lantix_bench(ospfv2 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ospfv2_bench.cpp DEPS lantix_ospf_v2)
