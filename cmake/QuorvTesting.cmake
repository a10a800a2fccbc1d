# quorv_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>])
# One GoogleTest executable registered with CTest. Labels: "unit" by default; tests that need root,
# FUSE or loop devices use "root". Every test sees the staged install tree through the environment.
include(GoogleTest)
enable_testing()

set(QUORV_TEST_ENV
  "QUORV_ROOT=${QUORV_STAGE_DIR}"
  "QUORV_LIB_DIR=${QUORV_STAGE_DIR}/lib"
  "QUORV_SYSCONF_DIR=${QUORV_STAGE_DIR}/etc/quorv"
  "QUORV_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "QUORV_BUILD_DIR=${CMAKE_BINARY_DIR}"
)

function(quorv_add_test name)
  if(NOT QUORV_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # gtest_discover_tests passes a list-valued ENVIRONMENT on as separate words, so the environment goes
  # through an env(1) launcher, which discovery and every test run use.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "/usr/bin/env;${QUORV_TEST_ENV}")
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()
