set(KESTOVAN_TEST_GROUP_SIZE 20 CACHE STRING
  "Test cases of one GoogleTest executable run in one process, as one CTest test (1: each case on its own)")

# kestovan_discover_tests(<target> <label>)
#
# Registers the cases of the GoogleTest executable <target> with CTest, labelled <label>.
# Cases are listed when ctest runs (PRE_TEST), so a build needs no test run to configure.
#
# With KESTOVAN_TEST_GROUP_SIZE 1 each case is a CTest test of its own, named as the case.
# Parameterized cases are named by their instantiation's names alone: the printed parameter
# of a struct shows addresses, which would give a case a new name in every build. Then
# tests/test_costs.txt gives the long cases a COST, so that a run without the timings of an
# earlier one (a fresh clone) starts them first instead of late in name order.
#
# With a larger size (20 by default) the cases run in groups of about that many to a process
# (see cmake/TestGroups.cmake): each process costs a fixed start and exit, under the sanitizers
# more than most cases take, and in the ci build still about a third of the tests' CPU time.
function(kestovan_discover_tests target label)
  if(KESTOVAN_TEST_GROUP_SIZE GREATER 1)
    set(_base "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups")
    file(GENERATE OUTPUT "${_base}_include.cmake" CONTENT
"include([==[${PROJECT_SOURCE_DIR}/cmake/TestGroups.cmake]==])
kestovan_test_groups(TARGET [==[${target}]==] EXECUTABLE [==[$<TARGET_FILE:${target}>]==] LABEL [==[${label}]==]
  SIZE ${KESTOVAN_TEST_GROUP_SIZE} WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==]
  COSTS [==[${PROJECT_SOURCE_DIR}/tests/test_costs.txt]==] TESTS_FILE [==[${_base}_tests.cmake]==]
  INCLUDE [==[${_base}_include.cmake]==])
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_base}_include.cmake")
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
      PROPERTIES ENVIRONMENT "KESTOVAN_TEST=1" LABELS ${label})
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${PROJECT_SOURCE_DIR}/cmake/TestCosts.cmake)
  endif()
endfunction()

# kestovan_test_runs(<test target> <program>...)
#
# The test executable <test target> starts each <program> as a child process, so it must be
# built first. Only the test's link waits for it: add_dependencies would hold back compiling
# the test's sources too, until the program and every library under it were linked, which
# leaves the cores idle at the end of a build while the test sources compile last.
function(kestovan_test_runs target)
  foreach(program IN LISTS ARGN)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
  endforeach()
endfunction()

# kestovan_add_library(<name> [PUBLIC_DEPS <targets...>] [PRIVATE_DEPS <targets...>]
#                             [TEST_DEPS <targets...>])
#
# A library is a folder libs/<name>/ with include/, src/ and tests/. Every .cpp under src/
# becomes part of the library target <name>; every .cpp under tests/ becomes part of one
# GoogleTest executable <name>-tests registered with CTest.
#
# Dependencies are private unless a public header (include/) needs them: PUBLIC_DEPS reach
# the library's users, PRIVATE_DEPS only the library and its tests. scripts/check-layers
# checks the includes against these lists and libs/layers.txt.
function(kestovan_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PUBLIC_DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  if(ARG_DEPS)
    message(FATAL_ERROR "${name}: say PUBLIC_DEPS (a public header needs them) or PRIVATE_DEPS, not DEPS")
  endif()
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    target_compile_options(${name} PRIVATE ${KESTOVAN_WARNINGS})
    kestovan_use_pch(${name} LIBRARY)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_DEPS} ${ARG_PRIVATE_DEPS})
  endif()

  if(KESTOVAN_BUILD_TESTS)
    file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(_tests)
      # Tests see what the library sees: its private headers and its private dependencies.
      add_executable(${name}-tests ${_tests})
      target_include_directories(${name}-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                       ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${name}-tests PRIVATE ${name} ${ARG_PRIVATE_DEPS} kestovan-test-support ${ARG_TEST_DEPS}
                                                  GTest::gmock GTest::gtest_main)
      target_compile_options(${name}-tests PRIVATE ${KESTOVAN_WARNINGS} ${KESTOVAN_TEST_OPTIONS})
      kestovan_use_pch(${name}-tests TEST)
      target_compile_definitions(${name}-tests PRIVATE
        KESTOVAN_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
      # Labelled with the library, so a run can pick libraries (`ctest -L kestovan-base`).
      kestovan_discover_tests(${name}-tests ${name})
    endif()
  endif()
endfunction()

# A program that serves turns links the faster allocator where the build has it.
function(kestovan_use_program_allocator target)
  if(TARGET PkgConfig::TCMALLOC)
    target_link_libraries(${target} PRIVATE PkgConfig::TCMALLOC)
  endif()
endfunction()
