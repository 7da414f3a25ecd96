lantix_bench(routes SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/routes_bench.cpp
  DEPS lantix_store_postgres lantix_migrations lantix_testutil)
