lantix_bench(engine SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine_bench.cpp
  DEPS lantix_engine lantix_store_postgres lantix_migrations lantix_testutil lantix_topology)
