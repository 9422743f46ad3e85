# tessellar_library(<folder> DEPS <libs...>): one static library per source folder, sources globbed.
function(tessellar_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    add_library(tessellar_${name} INTERFACE)
    target_include_directories(tessellar_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tessellar_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(tessellar_${name} STATIC ${sources})
  target_include_directories(tessellar_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tessellar_${name} PUBLIC ${ARG_DEPS})
endfunction()

# Test code is compiled for compile speed: no optimisation and line tables only. Optimising the large test
# files costs several times their parse time and buys nothing; the application keeps its own flags.
set(TESSELLAR_TEST_COMPILE_OPTIONS -O0 -g1)

# Test runners compile as unity builds: their files share most headers (GoogleTest, the records, the fixtures),
# so parsing those once per batch rather than once per file roughly halves the test compile time. File-local names
# (anonymous-namespace helpers, fixtures, `using` declarations) must therefore be unique across a runner. A batch
# size of 0 puts a whole runner in one file: configure with -DTESSELLAR_TEST_UNITY_BATCH=0 to check for clashes.
set(TESSELLAR_TEST_UNITY_BATCH 6 CACHE STRING "Test files per unity batch of a test runner; 0 for one per runner")

# tessellar_test_runner(<target>): a test executable, built in unity batches.
function(tessellar_test_runner target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TESSELLAR_TEST_UNITY_BATCH})
endfunction()

# tessellar_test_target(<target>): test flags and the shared fixtures, for any target made of test code.
function(tessellar_test_target target)
  target_compile_options(${target} PRIVATE ${TESSELLAR_TEST_COMPILE_OPTIONS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(TARGET tessellar_test_fixtures AND NOT target STREQUAL "tessellar_test_fixtures")
    target_link_libraries(${target} PRIVATE tessellar_test_fixtures)
  endif()
endfunction()

# tessellar_add_test(<name> <target>): registered with CTest so that it runs from any working folder.
function(tessellar_add_test name target)
  add_test(NAME ${name} COMMAND ${target} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
                       ENVIRONMENT "TESSELLAR_TEST_FIXTURES_DIR=${PROJECT_SOURCE_DIR}/tests/fixtures")
endfunction()

# tessellar_unit_tests(<folder> DEPS <libs...>): one GoogleTest runner per tests/unit/<folder>.
function(tessellar_unit_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  tessellar_test_target(${name}_tests)
  tessellar_test_runner(${name}_tests)
  tessellar_add_test(${name} ${name}_tests)
endfunction()
