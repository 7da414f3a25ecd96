# lantix_package(NAME [SERIAL] [NETNS] [LOCK name] [DEPS target...] [TEST_DEPS target...]
#                [TEST_LABELS label...])
#
# SERIAL runs the package's tests one at a time, apart from every other test. LOCK runs
# them one at a time among every test holding the same lock, beside the rest (for
# tests that share fixed names). NETNS marks tests that build network namespace labs
# and start daemons: ctest lets only a few of them run at once (the "netns" slots
# of the pool the top-level CMakeLists.txt writes), so their protocol timers are not
# starved.
#
# Builds the static library lantix_<NAME> from every .cpp in the calling directory
# except *_test.cpp, and (when tests are on) one test program lantix_<NAME>_test from
# the *_test.cpp files, registered with CTest. The include root is the repository,
# so headers are included as "internal/<pkg>/foo.h".
function(lantix_package name)
  cmake_parse_arguments(PKG "SERIAL;NETNS" "LOCK" "DEPS;TEST_DEPS;TEST_LABELS;EXCLUDE" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  foreach(src IN LISTS all_sources)
    get_filename_component(base ${src} NAME)
    if(base IN_LIST PKG_EXCLUDE)
      continue()
    endif()
    if(base MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  set(target lantix_${name})
  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${PKG_DEPS})
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${PKG_DEPS})
  endif()

  if(LANTIX_BUILD_TESTS AND test_sources)
    add_executable(${target}_test ${test_sources})
    target_link_libraries(${target}_test PRIVATE ${target} ${PKG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_options(${target}_test PRIVATE -Wall -Wextra -Wno-unused-parameter)
    set(serial FALSE)
    if(PKG_SERIAL)
      set(serial TRUE)
    endif()
    set(lock_property "")
    if(PKG_LOCK)
      list(APPEND lock_property RESOURCE_LOCK ${PKG_LOCK})
    endif()
    if(PKG_NETNS)
      list(APPEND lock_property RESOURCE_GROUPS netns:1)
    endif()
    gtest_discover_tests(${target}_test
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${name};${PKG_TEST_LABELS}" RUN_SERIAL ${serial} ${lock_property})
  endif()
endfunction()

# lantix_bench(NAME DEPS target... [SOURCES file...]): one Google Benchmark program,
# bench/NAME_bench.cpp unless SOURCES are given.
function(lantix_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT B_SOURCES)
    set(B_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${name}_bench.cpp)
  endif()
  add_executable(bench_${name} ${B_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${B_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
