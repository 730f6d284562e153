# The main of every test program: it reports a skip by exit code and fails a
# run in which no case ran (see the file).
set(QUELLON_TEST_MAIN ${CMAKE_CURRENT_LIST_DIR}/../tests/test_main.cpp)
# Runs node:test files as one ctest entry, reporting a test that did not run
# as a skip.
set(QUELLON_NODE_TEST_RUNNER ${CMAKE_CURRENT_LIST_DIR}/../tests/run_node_tests.mjs)

# How long a ctest entry may run before it is taken for hung. It judges no
# speed: a loaded machine runs a case many times slower than an idle one, so
# a test that bounds a time compares it with one it measured itself. An
# entry that may run longer than this on a busy machine names its own.
set(QUELLON_TEST_HANG_LIMIT 900)

# quellon_test(NAME SOURCES... [LIBS ...] [LABELS ...] [TIMEOUT s] [COST n]
#              [ONE_PROCESS] [WEBKIT])
# A GoogleTest program registered with ctest, one ctest entry per test case.
#
# ONE_PROCESS: the program's cases share a fixture started once in
# SetUpTestSuite (an Xvfb, a session bus, a stand-in), so the program is one
# ctest entry, run once, rather than one process per case each starting the
# fixture again; the hang limit then bounds the whole program.
# WEBKIT: the program opens WebKit windows, each with its web processes;
# such programs run one at a time.
# COST: a rough run time in seconds, for a long program, so that ctest -j
# starts it first instead of leaving it to run alone at the end.
# Programs labelled xvfb or pulse start an X server or a sound server of their
# own beside the test, and count as two processors against ctest -j.
function(quellon_test name)
  if(NOT QUELLON_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "ONE_PROCESS;WEBKIT" "TIMEOUT;COST" "SOURCES;LIBS;LABELS" ${ARGN})
  # The main, compiled once for every program.
  if(NOT TARGET quellon_test_main)
    add_library(quellon_test_main STATIC ${QUELLON_TEST_MAIN})
    target_link_libraries(quellon_test_main PUBLIC GTest::gtest)
  endif()
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock quellon_test_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT T_TIMEOUT OR T_TIMEOUT LESS QUELLON_TEST_HANG_LIMIT)
    set(T_TIMEOUT ${QUELLON_TEST_HANG_LIMIT})
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # The test programs also see these as macros, for code that prefers them.
  target_compile_definitions(${name} PRIVATE
    QUELLON_BIN_DIR="${CMAKE_BINARY_DIR}/bin" QUELLON_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # The main's exit code for a run that skipped a case and failed none.
  set(properties TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" SKIP_RETURN_CODE 77)
  if("xvfb" IN_LIST T_LABELS OR "pulse" IN_LIST T_LABELS)
    list(APPEND properties PROCESSORS 2)
  endif()
  if(T_WEBKIT)
    list(APPEND properties RESOURCE_LOCK webkit)
  endif()
  if(T_COST)
    list(APPEND properties COST ${T_COST})
  endif()
  if(T_ONE_PROCESS)
    add_test(NAME ${name} COMMAND ${name})
    # A skipped case shows as a skip, as it does for a program of one entry
    # per case, so that ./tools/test.sh sees it. The program's main tells by
    # its exit code, not its output, so that a case that fails beside one
    # that skips fails the entry and its output is printed.
    set_tests_properties(${name} PROPERTIES ${properties}
      ENVIRONMENT "QUELLON_BIN_DIR=${CMAKE_BINARY_DIR}/bin;QUELLON_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    TEST_LIST quellon_cases_${name}
    PROPERTIES ${properties}
               ENVIRONMENT "QUELLON_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
               ENVIRONMENT_MODIFICATION "QUELLON_SOURCE_DIR=set:${CMAKE_SOURCE_DIR}")
  # A program that registers no case gets no entry, so nothing of it runs or
  # fails: in ctest's reading of the list, after the discovered entries, an
  # entry of the program's name fails in their place.
  set(no_cases ${CMAKE_CURRENT_BINARY_DIR}/${name}_no_cases.cmake)
  file(WRITE ${no_cases}
    "if(NOT quellon_cases_${name})\n"
    "  add_test([==[${name}]==] [==[${CMAKE_COMMAND}]==] -E echo [==[${name}: registers no test case]==])\n"
    "  set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${T_LABELS}]==]\n"
    "    FAIL_REGULAR_EXPRESSION [==[registers no test case]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${no_cases})
endfunction()

# quellon_node_test(NAME FILES... [LABELS ...] [TIMEOUT s] [ENVIRONMENT ...]):
# node:test files (the node on the PATH when the test runs) as one ctest
# entry. A test that is skipped, todo or marked only shows the entry as
# skipped when nothing failed, as a GoogleTest program's skip does, so the
# test command's gate sees it.
function(quellon_node_test name)
  if(NOT QUELLON_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "LABELS;ENVIRONMENT" ${ARGN})
  if(NOT T_TIMEOUT OR T_TIMEOUT LESS QUELLON_TEST_HANG_LIMIT)
    set(T_TIMEOUT ${QUELLON_TEST_HANG_LIMIT})
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_test(NAME ${name} COMMAND node ${QUELLON_NODE_TEST_RUNNER} ${T_UNPARSED_ARGUMENTS})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" SKIP_RETURN_CODE 77)
  if(T_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
endfunction()

# quellon_bench(NAME SOURCES... LIBS ...): a Google Benchmark program, not part of ctest.
function(quellon_bench name)
  if(NOT QUELLON_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES} ${B_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  # Gathered into the `benchmarks` target (bench/CMakeLists.txt).
  set_property(GLOBAL APPEND PROPERTY QUELLON_BENCH_TARGETS ${name})
endfunction()
