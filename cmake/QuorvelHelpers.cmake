# Warnings for our own targets only; third-party headers come in as SYSTEM includes.
function(quorvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# Test code is built with line tables only (-g1): a failure's backtrace still names file and line,
# and each test object compiles about 15 % faster and links smaller. Debug builds keep full -g.
function(quorvel_test_flags target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
endfunction()

# quorvel_add_test(NAME name SOURCES ... LIBS ... [MAIN core|gui|widgets] [LABELS ...] [ENV ...])
# One GoogleTest executable; its cases are registered with CTest one by one. MAIN links the shared
# test entry point (tests/support) with that kind of Qt application object, and the shared helpers.
function(quorvel_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;MAIN" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  quorvel_warnings(${T_NAME})
  quorvel_test_flags(${T_NAME})
  # One precompiled header per kind of suite, shared (tests/support): app suites see the core
  # library's Qt modules, the others only QtCore.
  if(QUORVEL_PCH AND TARGET quorvel_test_pch_app)
    if(quorvel_core IN_LIST T_LIBS OR quorvel_widgets IN_LIST T_LIBS)
      target_precompile_headers(${T_NAME} REUSE_FROM quorvel_test_pch_app)
    else()
      target_precompile_headers(${T_NAME} REUSE_FROM quorvel_test_pch_core)
    endif()
  endif()
  if(T_MAIN)
    target_link_libraries(${T_NAME} PRIVATE quorvel_test_main_${T_MAIN} quorvel_test_support)
  endif()
  target_link_libraries(${T_NAME} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main ${T_LIBS})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # ctest's ENVIRONMENT property cannot carry several variables through gtest_discover_tests (the
  # list is flattened into property pairs), so the environment is set by running each case via env.
  set(test_env QT_QPA_PLATFORM=offscreen QUORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}
    QUORVEL_BINARY_DIR=${CMAKE_BINARY_DIR} QUORVEL_SHARED_DIR=${PROJECT_SOURCE_DIR}/../shared ${T_ENV})
  set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR "/usr/bin/env;${test_env}")
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES
      LABELS "${T_LABELS}"
      TIMEOUT ${T_TIMEOUT})
endfunction()
