# Helpers every area's CMakeLists.txt uses, so that the normal build, the fuzz
# build and the benchmark build each pick only what they need.
include(GoogleTest)

# vesk_add_test(NAME SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [SERIAL])
# A googletest program, registered test by test with ctest, labelled "unit"
# unless LABELS holds "cluster". SERIAL: ctest runs its tests while no other
# test runs (for a test that disturbs a shared cluster).
function(vesk_add_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(VESK_FUZZ)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Tests labelled "cluster" need the running cluster that scripts/run-tests.sh
  # starts for them; they are not unit tests.
  if("cluster" IN_LIST T_LABELS)
    set(labels "${T_LABELS}")
  else()
    set(labels "unit;${T_LABELS}")
  endif()
  if(T_SERIAL)
    set(serial TRUE)
  else()
    set(serial FALSE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}" RUN_SERIAL ${serial})
endfunction()

# vesk_add_fuzzer(NAME SOURCES ... LIBS ...)
# A libFuzzer target, built only in the fuzz build; ctest runs it for a bounded
# time (VESK_FUZZ_SECONDS when the test runs, 20 by default; see
# run-fuzzer.sh). It starts from the seeds in
# corpus/NAME/ beside its CMakeLists.txt (read, never written: what it finds
# goes to a corpus directory in the build tree), with the dictionary
# corpus/NAME.dict when there is one.
function(vesk_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT VESK_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  file(MAKE_DIRECTORY ${corpus})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  set(dict ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}.dict)
  set(extra)
  if(EXISTS ${dict})
    list(APPEND extra -dict=${dict})
  endif()
  if(IS_DIRECTORY ${seeds})
    set(dirs ${corpus} ${seeds})
  else()
    message(WARNING "fuzz target ${name} has no seed corpus (${seeds})")
    set(dirs ${corpus})
  endif()
  add_test(NAME ${name}
    COMMAND ${PROJECT_SOURCE_DIR}/cmake/run-fuzzer.sh $<TARGET_FILE:${name}>
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 ${extra} ${dirs})
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()

# vesk_add_bench(NAME SOURCES ... LIBS ...)
# A Google Benchmark program; built with the tests, run by hand (see README).
function(vesk_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(VESK_FUZZ OR NOT VESK_BENCH)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()
