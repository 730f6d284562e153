# The main of the programs run as one ctest entry (ONE_PROCESS below).
set(QUELLON_ONE_PROCESS_MAIN ${CMAKE_CURRENT_LIST_DIR}/../tests/one_process_main.cpp)

# quellon_test(NAME SOURCES... [LIBS ...] [LABELS ...] [TIMEOUT s] [COST n]
#              [ONE_PROCESS] [WEBKIT])
# A GoogleTest program registered with ctest, one ctest entry per test case.
#
# ONE_PROCESS: the program's cases share a fixture started once in
# SetUpTestSuite (an Xvfb, a session bus, a stand-in), so the program is one
# ctest entry, run once, rather than one process per case each starting the
# fixture again; TIMEOUT then bounds the whole program.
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
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  if(T_ONE_PROCESS)
    # Its own main, which reports a skip by exit code (see below).
    target_sources(${name} PRIVATE ${QUELLON_ONE_PROCESS_MAIN})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # The test programs also see these as macros, for code that prefers them.
  target_compile_definitions(${name} PRIVATE
    QUELLON_BIN_DIR="${CMAKE_BINARY_DIR}/bin" QUELLON_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(properties TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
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
      SKIP_RETURN_CODE 77
      ENVIRONMENT "QUELLON_BIN_DIR=${CMAKE_BINARY_DIR}/bin;QUELLON_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties}
               ENVIRONMENT "QUELLON_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
               ENVIRONMENT_MODIFICATION "QUELLON_SOURCE_DIR=set:${CMAKE_SOURCE_DIR}")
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
