lantix_bench(devlinks SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/devlinks_bench.cpp
  DEPS lantix_store_postgres lantix_migrations lantix_testutil)
