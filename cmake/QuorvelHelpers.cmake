# Warnings for our own targets only; third-party headers come in as SYSTEM includes.
function(quorvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# quorvel_add_test(NAME name SOURCES ... LIBS ... [MAIN core|gui|widgets] [LABELS ...] [ENV ...])
# One GoogleTest executable; its cases are registered with CTest one by one. MAIN links the shared
# test entry point (tests/support) with that kind of Qt application object, and the shared helpers.
function(quorvel_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;MAIN" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  quorvel_warnings(${T_NAME})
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
