lantix_bench(hierarchy SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hierarchy_bench.cpp
  DEPS lantix_store_postgres lantix_migrations lantix_testutil)
