lantix_bench(extract_ospf SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/extract_ospf_bench.cpp
  DEPS lantix_topology lantix_ospf_v2 lantix_ospf_v3 lantix_ospf lantix_logging)
