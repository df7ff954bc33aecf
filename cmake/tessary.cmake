# One helper declares a subsystem library, one a test binary, so the build
# graph shows which subsystem needs which.

set(TESSARY_WARNINGS -Wall -Wextra)
# g++ 12 reports std::string's own inlined copies as out of bounds at -O2
# (a known false positive of that release); nothing of ours is involved.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND TESSARY_WARNINGS -Wno-stringop-overflow -Wno-array-bounds -Wno-restrict)
endif()

# tessary_library(name SOURCES ... DEPS ... [PCH])
function(tessary_library name)
  cmake_parse_arguments(T "PCH" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${T_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${TESSARY_WARNINGS})
  target_link_libraries(${name} PUBLIC ${T_DEPS})
  if(T_PCH)
    target_precompile_headers(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src/pch.h)
  endif()
endfunction()

# tessary_test(name SOURCES ... DEPS ...): one gtest binary, one ctest entry.
# Every test runs with HOME, CORVANE_HOME and CORVANE_DATA in a temporary
# folder of its own (tests/test_main.cpp).
function(tessary_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${TESSARY_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_DEPS} tessary_test_main GTest::gtest GTest::gmock)
  target_precompile_headers(${name} REUSE_FROM tessary_test_main)
  add_dependencies(${name} vellumark-tessary)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "TESSARY_BIN=$<TARGET_FILE:vellumark-tessary>;TESSARY_SOURCE=${PROJECT_SOURCE_DIR}")
endfunction()
