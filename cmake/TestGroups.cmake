# Read by ctest (see kestovan_discover_tests): registers the cases of one GoogleTest executable
# as a few CTest tests, "<target>.group-<i>", each one process running a shard of the cases
# (GTEST_TOTAL_SHARDS / GTEST_SHARD_INDEX). Starting a process costs far more under the
# sanitizers than most cases take. GoogleTest deals the cases round-robin in listing order, so
# the long ones land in different groups; each group's COST is the sum of its cases' seconds in
# tests/test_costs.txt, so that a fresh clone starts the groups holding long cases first.
# The names stay as long as the number of groups does, so earlier timings keep their test.
#
# The list is written once per build of the executable (or change of this file, the costs or
# the group size) to TESTS_FILE and included from there.

# "12.3" -> 123: CMake's arithmetic is integral, the costs have one decimal.
function(_kestovan_tenths value out)
  if(value MATCHES "^([0-9]+)(\\.([0-9]))?")
    set(_t "${CMAKE_MATCH_1}0")
    if(CMAKE_MATCH_3)
      math(EXPR _t "${_t} + ${CMAKE_MATCH_3}")
    endif()
    math(EXPR _t "${_t}")
    set(${out} ${_t} PARENT_SCOPE)
  else()
    set(${out} 0 PARENT_SCOPE)
  endif()
endfunction()

function(_kestovan_write_test_groups)
  cmake_parse_arguments(ARG "" "TARGET;EXECUTABLE;LABEL;SIZE;WORKING_DIR;COSTS;TESTS_FILE" "" ${ARGN})
  execute_process(COMMAND "${ARG_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${ARG_WORKING_DIR}" TIMEOUT 120
    OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "Listing the cases of ${ARG_EXECUTABLE} failed (${_rc}):\n${_out}${_err}")
  endif()

  if(EXISTS "${ARG_COSTS}")
    file(STRINGS "${ARG_COSTS}" _lines REGEX "^[0-9]")
    foreach(_line IN LISTS _lines)
      if(_line MATCHES "^([0-9.]+) +(.+)$")
        _kestovan_tenths("${CMAKE_MATCH_1}" _t)
        set("_kestovan_cost_${CMAKE_MATCH_2}" ${_t})
      endif()
    endforeach()
  endif()

  # Only the names are needed: list separators and brackets in printed parameters go.
  string(REGEX REPLACE "[][;]" "_" _out "${_out}")
  string(REPLACE "\n" ";" _out "${_out}")
  set(_suite "")
  set(_names "")
  foreach(_line IN LISTS _out)
    if(_line MATCHES "^([^ #][^ ]*)\\.( +#.*)?$")
      set(_suite "${CMAKE_MATCH_1}")
    elseif(_line MATCHES "^  ([^ ]+)" AND NOT _suite STREQUAL "")
      set(_case "${CMAKE_MATCH_1}")
      # GoogleTest deals only the cases it would run; disabled ones are left out.
      if(NOT _suite MATCHES "(^|/)DISABLED_" AND NOT _case MATCHES "(^|/)DISABLED_")
        list(APPEND _names "${_suite}.${_case}")
      endif()
    endif()
  endforeach()

  list(LENGTH _names _count)
  set(_script "")
  if(_count GREATER 0)
    # About SIZE cases to a group, but no more than about ten seconds of listed cases (ci
    # seconds; the sanitizers take several times as long): one group must neither hold up the
    # end of the run nor come near ctest's time-out, as a few long end-to-end cases would.
    set(_listed 0)
    foreach(_name IN LISTS _names)
      if(DEFINED "_kestovan_cost_${_name}")
        math(EXPR _listed "${_listed} + ${_kestovan_cost_${_name}}")
      endif()
    endforeach()
    math(EXPR _groups "(${_count} + ${ARG_SIZE} - 1) / ${ARG_SIZE}")
    math(EXPR _by_cost "(${_listed} + 99) / 100")
    if(_by_cost GREATER _groups)
      set(_groups ${_by_cost})
    endif()
    if(_groups GREATER _count)
      set(_groups ${_count})
    endif()
    math(EXPR _last "${_groups} - 1")
    foreach(_g RANGE ${_last})
      set(_cost_${_g} 0)
    endforeach()
    set(_i 0)
    foreach(_name IN LISTS _names)
      if(DEFINED "_kestovan_cost_${_name}")
        math(EXPR _g "${_i} % ${_groups}")
        math(EXPR _cost_${_g} "${_cost_${_g}} + ${_kestovan_cost_${_name}}")
      endif()
      math(EXPR _i "${_i} + 1")
    endforeach()

    string(LENGTH "${_groups}" _width)
    foreach(_g RANGE ${_last})
      math(EXPR _n "${_g} + 1")
      string(LENGTH "${_n}" _w)
      while(_w LESS _width)
        string(PREPEND _n "0")
        math(EXPR _w "${_w} + 1")
      endwhile()
      set(_test "${ARG_TARGET}.group-${_n}")
      string(APPEND _script
        "add_test([==[${_test}]==] [==[${ARG_EXECUTABLE}]==])\n"
        "set_tests_properties([==[${_test}]==] PROPERTIES WORKING_DIRECTORY [==[${ARG_WORKING_DIR}]==]"
        " LABELS [==[${ARG_LABEL}]==]"
        " ENVIRONMENT \"KESTOVAN_TEST=1;GTEST_TOTAL_SHARDS=${_groups};GTEST_SHARD_INDEX=${_g}\"")
      # Groups without a listed case keep COST 0, so the timings of an earlier run order them.
      if(_cost_${_g} GREATER 0)
        math(EXPR _whole "${_cost_${_g}} / 10")
        math(EXPR _frac "${_cost_${_g}} % 10")
        string(APPEND _script " COST ${_whole}.${_frac}")
      endif()
      string(APPEND _script ")\n")
    endforeach()
  endif()
  file(WRITE "${ARG_TESTS_FILE}" "${_script}")
endfunction()

# kestovan_test_groups(TARGET <t> EXECUTABLE <path> LABEL <l> SIZE <cases per group>
#                      WORKING_DIR <dir> COSTS <tests/test_costs.txt> TESTS_FILE <file> INCLUDE <file>)
function(kestovan_test_groups)
  cmake_parse_arguments(ARG "" "TARGET;EXECUTABLE;LABEL;SIZE;WORKING_DIR;COSTS;TESTS_FILE;INCLUDE" "" ${ARGN})
  if(NOT EXISTS "${ARG_EXECUTABLE}")
    add_test(${ARG_TARGET}_NOT_BUILT ${ARG_TARGET}_NOT_BUILT)
    return()
  endif()
  set(_stale FALSE)
  foreach(_input "${ARG_EXECUTABLE}" "${ARG_INCLUDE}" "${CMAKE_CURRENT_FUNCTION_LIST_FILE}" "${ARG_COSTS}")
    if(EXISTS "${_input}" AND NOT "${ARG_TESTS_FILE}" IS_NEWER_THAN "${_input}")
      set(_stale TRUE)
    endif()
  endforeach()
  if(_stale OR NOT EXISTS "${ARG_TESTS_FILE}")
    _kestovan_write_test_groups(TARGET ${ARG_TARGET} EXECUTABLE "${ARG_EXECUTABLE}" LABEL ${ARG_LABEL}
      SIZE ${ARG_SIZE} WORKING_DIR "${ARG_WORKING_DIR}" COSTS "${ARG_COSTS}" TESTS_FILE "${ARG_TESTS_FILE}")
  endif()
  include("${ARG_TESTS_FILE}")
endfunction()
