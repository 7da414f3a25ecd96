lantix_bench(evstore SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/evstore_bench.cpp
  DEPS lantix_store_postgres lantix_migrations lantix_testutil)
