# Most of each unit's preprocessed text is the standard library, fmt and nlohmann/json.
# These stable headers are precompiled once per configuration (one header for the
# libraries and programs, one that adds gtest/gmock for the test programs) and every
# target reuses them. Configure with -DLANTIX_PCH=OFF to build without, e.g. to see
# that every file still names the system headers it uses.
option(LANTIX_PCH "Share precompiled system headers across targets" ON)
set(LANTIX_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
  <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream> <string>
  <string_view> <thread> <unordered_map> <unordered_set> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

# Test code is compiled at -O1: most of a test unit's compile time is the optimiser
# working through large test bodies, which run no faster for it; the code under test
# lives in the libraries and keeps the release flags, and so do the benchmarks.
set(LANTIX_TEST_OPT_FLAGS -O1 CACHE STRING "Optimisation flags of the test programs' own units")

# Units of one target and one directory are compiled a few at a time in one translation
# unit (CMake's unity build), so the headers they share are parsed and instantiated once
# per batch. A batch must not change what any of its files means: scripts/unity-groups
# reads every file at configure time and lets two files share a batch only when
# neither declares, at namespace scope, a name that the other (or a project header it
# includes) uses; files it cannot vouch for compile on their own. The grouping is made
# anew at every configure, so no list of exceptions is kept by hand.
# Configure with -DLANTIX_UNITY=OFF to compile every file on its own.
option(LANTIX_UNITY "Compile each target's files in batches that cannot clash" ON)
set(LANTIX_UNITY_BATCH 8 CACHE STRING "Files per batch of a unity build, at most")

# lantix_unity_targets(OUT DIR): every buildsystem target under the directory DIR.
function(lantix_unity_targets out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    lantix_unity_targets(more ${sub})
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# lantix_unity_groups(): called once, after every target is defined; hands each
# target's own sources (not generated ones) to scripts/unity-groups and puts the files
# it groups into batches (UNITY_BUILD_MODE GROUP); the rest compile one by one.
function(lantix_unity_groups)
  if(NOT LANTIX_UNITY)
    return()
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  lantix_unity_targets(targets ${CMAKE_SOURCE_DIR})
  set(lines "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    foreach(src IN LISTS sources)
      if(src MATCHES "\\$<" OR NOT src MATCHES "\\.cpp$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
      get_source_file_property(generated ${path} TARGET_DIRECTORY ${target} GENERATED)
      if(generated OR NOT path MATCHES "^${CMAKE_SOURCE_DIR}/")
        continue()     # byte arrays and stubs gain nothing from a batch
      endif()
      string(APPEND lines "${target}\t${path}\n")
    endforeach()
  endforeach()
  set(list_file ${CMAKE_BINARY_DIR}/unity-sources.txt)
  set(groups_file ${CMAKE_BINARY_DIR}/unity-groups.txt)
  file(WRITE ${list_file} "${lines}")
  set(deps_file ${CMAKE_BINARY_DIR}/unity-deps.txt)
  set(script ${CMAKE_SOURCE_DIR}/scripts/unity-groups)
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${script} --batch ${LANTIX_UNITY_BATCH} --root ${CMAKE_SOURCE_DIR}
            --deps ${deps_file} ${list_file} ${groups_file}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "scripts/unity-groups failed (${rc})")
  endif()
  # An edit after configuring can make two batched files clash: before any batch
  # compiles, the build groups the files again (when one the scanner read changed) and
  # stops if the batches no longer hold, touching a file the configure depends on, so
  # the next build regroups first.
  set(regroup ${CMAKE_BINARY_DIR}/unity-regroup.txt)
  if(NOT EXISTS ${regroup})
    file(WRITE ${regroup} "")
  endif()
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script} ${regroup})
  file(STRINGS ${deps_file} read_files)
  set(stamp ${CMAKE_BINARY_DIR}/unity-groups.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${Python3_EXECUTABLE} ${script} --batch ${LANTIX_UNITY_BATCH} --root ${CMAKE_SOURCE_DIR}
            --verify ${groups_file} ${regroup} ${stamp} ${list_file}
    DEPENDS ${script} ${read_files}
    COMMENT "Checking that the unity batches still hold"
    VERBATIM)
  add_custom_target(lantix_unity_check DEPENDS ${stamp})
  file(STRINGS ${groups_file} rows)
  set(batched "")
  foreach(row IN LISTS rows)
    string(REPLACE "\t" ";" row "${row}")
    list(GET row 0 target)
    list(GET row 1 path)
    list(GET row 2 group)
    set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
    list(APPEND batched ${target})
  endforeach()
  list(REMOVE_DUPLICATES batched)
  foreach(target IN LISTS batched)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    add_dependencies(${target} lantix_unity_check)
  endforeach()
  list(LENGTH rows files)
  list(LENGTH batched ntargets)
  message(STATUS "Unity batches: ${files} files in ${ntargets} targets (${groups_file})")
endfunction()

# lantix_pch_setup(): the targets holding the shared precompiled headers; called once,
# after the test and benchmark packages are found, before any target uses them.
function(lantix_pch_setup)
  if(NOT LANTIX_PCH)
    return()
  endif()
  set(stub ${CMAKE_BINARY_DIR}/lantix_pch_stub.cpp)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "// Holds the shared precompiled headers.\n")
  endif()
  # The flags match the consumers': the compiler rejects a precompiled header built
  # with different options (-Winvalid-pch says so), and the build would silently lose it.
  add_library(lantix_pch OBJECT ${stub})
  target_link_libraries(lantix_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  target_compile_options(lantix_pch PRIVATE -Wall -Wextra -Wno-unused-parameter -pthread)
  target_precompile_headers(lantix_pch PRIVATE ${LANTIX_PCH_HEADERS})
  if(LANTIX_BUILD_TESTS)
    add_library(lantix_pch_test OBJECT ${stub})
    target_link_libraries(lantix_pch_test PRIVATE fmt::fmt nlohmann_json::nlohmann_json
                          GTest::gtest GTest::gmock)
    target_compile_options(lantix_pch_test PRIVATE -Wall -Wextra -Wno-unused-parameter -pthread
                           ${LANTIX_TEST_OPT_FLAGS})
    target_precompile_headers(lantix_pch_test PRIVATE ${LANTIX_PCH_HEADERS}
                              <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endfunction()

# lantix_use_pch(TARGET [TEST]): TARGET compiles against the shared precompiled
# headers (the test one, with gtest/gmock, when TEST is given; a TEST target also takes
# the test optimisation flags).
function(lantix_use_pch target)
  if("TEST" IN_LIST ARGN)
    target_compile_options(${target} PRIVATE ${LANTIX_TEST_OPT_FLAGS})
  endif()
  if(NOT LANTIX_PCH)
    return()
  endif()
  # libstdc++ reads _REENTRANT, which -pthread defines for the units that use a
  # threaded library (re2 asks for it): the shared header is built with it, so every
  # unit is too, or the compiler would quietly parse the headers again.
  target_compile_options(${target} PRIVATE -pthread)
  if("TEST" IN_LIST ARGN)
    target_precompile_headers(${target} REUSE_FROM lantix_pch_test)
  else()
    target_precompile_headers(${target} REUSE_FROM lantix_pch)
  endif()
endfunction()

# lantix_package(NAME [SERIAL] [NETNS] [LOCK name [LOCK_TESTS filter]] [DEPS target...]
#                [TEST_DEPS target...] [TEST_LABELS label...])
#
# SERIAL runs the package's tests one at a time, apart from every other test. LOCK runs
# them one at a time among every test holding the same lock, beside the rest (for
# tests that share fixed names); with LOCK_TESTS only the tests that the gtest filter
# names hold it. NETNS marks tests that build network namespace labs and start
# daemons: ctest lets only a few of them run at once (the "netns" slots of the pool
# that scripts/test hands to ctest), so their protocol timers are not starved.
#
# Builds the static library lantix_<NAME> from every .cpp in the calling directory
# except *_test.cpp, and (when tests are on) one test program lantix_<NAME>_test from
# the *_test.cpp files, registered with CTest. The include root is the repository,
# so headers are included as "internal/<pkg>/foo.h".
function(lantix_package name)
  cmake_parse_arguments(PKG "SERIAL;NETNS" "LOCK;LOCK_TESTS" "DEPS;TEST_DEPS;TEST_LABELS;EXCLUDE" ${ARGN})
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
    lantix_use_pch(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${PKG_DEPS})
  endif()

  if(LANTIX_BUILD_TESTS AND test_sources)
    add_executable(${target}_test ${test_sources})
    target_link_libraries(${target}_test PRIVATE ${target} ${PKG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_options(${target}_test PRIVATE -Wall -Wextra -Wno-unused-parameter)
    lantix_use_pch(${target}_test TEST)
    set(serial FALSE)
    if(PKG_SERIAL)
      set(serial TRUE)
    endif()
    set(labels "${name};${PKG_TEST_LABELS}")
    set(group_property "")
    if(PKG_NETNS)
      list(APPEND group_property RESOURCE_GROUPS netns:1)
    endif()
    if(PKG_LOCK AND PKG_LOCK_TESTS)
      # Two discoveries of one program: the tests the filter names hold the lock, the
      # others run beside them.
      gtest_discover_tests(${target}_test
        DISCOVERY_TIMEOUT 60 TEST_FILTER "${PKG_LOCK_TESTS}"
        PROPERTIES LABELS "${labels}" RUN_SERIAL ${serial} RESOURCE_LOCK ${PKG_LOCK} ${group_property})
      gtest_discover_tests(${target}_test
        DISCOVERY_TIMEOUT 60 TEST_FILTER "-${PKG_LOCK_TESTS}"
        PROPERTIES LABELS "${labels}" RUN_SERIAL ${serial} ${group_property})
    else()
      set(lock_property "")
      if(PKG_LOCK)
        list(APPEND lock_property RESOURCE_LOCK ${PKG_LOCK})
      endif()
      gtest_discover_tests(${target}_test
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS "${labels}" RUN_SERIAL ${serial} ${lock_property} ${group_property})
    endif()
  endif()
endfunction()

# lantix_bench(NAME [MEMORY] DEPS target... [SOURCES file...]): one Google Benchmark
# program, bench/NAME_bench.cpp unless SOURCES are given. MEMORY: the program measures
# its own memory, so it runs on the executable's allocator (lantix_use_allocator).
function(lantix_bench name)
  cmake_parse_arguments(B "MEMORY" "" "SOURCES;DEPS" ${ARGN})
  if(NOT B_SOURCES)
    set(B_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${name}_bench.cpp)
  endif()
  add_executable(bench_${name} ${B_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${B_DEPS} benchmark::benchmark benchmark::benchmark_main)
  lantix_use_pch(bench_${name})
  if(B_MEMORY)
    lantix_use_allocator(bench_${name})
  endif()
endfunction()

# The allocator of the lantix executable and of the benchmarks that measure memory:
# jemalloc, whose background thread and short decay hand freed memory back to the
# system by themselves (cmd/lantix/allocator_conf.cpp holds its settings), or the
# system's malloc. Never under a sanitizer, which brings an allocator of its own; the
# test programs and the fuzz targets keep the system's.
set(LANTIX_ALLOCATOR "jemalloc" CACHE STRING "malloc of the lantix executable and the benchmarks: jemalloc or system")
set_property(CACHE LANTIX_ALLOCATOR PROPERTY STRINGS jemalloc system)
if(LANTIX_ALLOCATOR STREQUAL "jemalloc" AND "${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}" MATCHES "-fsanitize")
  message(STATUS "a sanitizer build: the system's malloc instead of jemalloc")
  set(LANTIX_ALLOCATOR "system")
endif()
if(LANTIX_ALLOCATOR STREQUAL "jemalloc")
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
elseif(NOT LANTIX_ALLOCATOR STREQUAL "system")
  message(FATAL_ERROR "LANTIX_ALLOCATOR is jemalloc or system, not \"${LANTIX_ALLOCATOR}\"")
endif()

# lantix_use_allocator(TARGET): links the chosen allocator, with its settings, into an
# executable.
function(lantix_use_allocator target)
  if(LANTIX_ALLOCATOR STREQUAL "jemalloc")
    set(conf ${CMAKE_SOURCE_DIR}/cmd/lantix/allocator_conf.cpp)
    target_sources(${target} PRIVATE ${conf})
    set_source_files_properties(${conf} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    target_link_libraries(${target} PRIVATE PkgConfig::JEMALLOC)
  endif()
endfunction()
