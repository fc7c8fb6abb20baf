# Read by ctest after a directory's test cases are listed (see kestovan_discover_tests): each
# line of tests/test_costs.txt, "<seconds> <test name>", becomes that test's COST. ctest starts
# tests by falling cost; timings of an earlier run in the build tree take precedence. Names
# that no longer exist, or belong to another directory, are passed over.
set(_kestovan_costs)
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/../tests/test_costs.txt")
  file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../tests/test_costs.txt" _kestovan_costs REGEX "^[0-9]")
endif()
foreach(_kestovan_line IN LISTS _kestovan_costs)
  if(_kestovan_line MATCHES "^([0-9.]+) +(.+)$")
    set_tests_properties("${CMAKE_MATCH_2}" PROPERTIES COST ${CMAKE_MATCH_1})
  endif()
endforeach()
