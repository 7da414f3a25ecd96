lantix_bench(store SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/store_bench.cpp
  DEPS lantix_store_postgres lantix_migrations lantix_testutil)
