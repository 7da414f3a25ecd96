lantix_bench(ifsearch SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ifsearch_bench.cpp
  DEPS lantix_store_postgres lantix_migrations lantix_testutil)
