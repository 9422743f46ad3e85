# Read by ctest before it runs (TEST_INCLUDE_FILES): one test for each suite of the whole-process runner, as
# scripts/test runs them, so that no single ctest test holds the whole runner and its time limit. The suites are
# listed from the runner itself, so a new one needs no list of its own.
execute_process(COMMAND "${TESSELLAR_INTEGRATION_RUNNER}" --gtest_list_tests OUTPUT_VARIABLE listed
                RESULT_VARIABLE listed_rc)
if(NOT listed_rc EQUAL 0)
  add_test(integration.list "${TESSELLAR_INTEGRATION_RUNNER}" --gtest_list_tests)
  return()
endif()
string(REPLACE "\n" ";" lines "${listed}")
foreach(line IN LISTS lines)
  # A suite's line ends with its dot ("Suite." or "Prefix/Suite.  # TypeParam..."); its tests are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(REPLACE "/" "-" name "${suite}")
    add_test(integration.${name} "${TESSELLAR_INTEGRATION_RUNNER}" --gtest_brief=1 "--gtest_filter=${suite}.*")
    set_tests_properties(integration.${name} PROPERTIES TIMEOUT 600 ENVIRONMENT "${TESSELLAR_INTEGRATION_ENVIRONMENT}")
  endif()
endforeach()
