# One helper declares a subsystem library, one a test binary, so the build
# graph shows which subsystem needs which.

set(TESSARY_WARNINGS -Wall -Wextra)
# g++ 12 reports std::string's own inlined copies as out of bounds at -O2
# (a known false positive of that release); nothing of ours is involved.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND TESSARY_WARNINGS -Wno-stringop-overflow -Wno-array-bounds -Wno-restrict)
endif()

# Test code is built lighter than the program: it is most of the compile
# work and none of it ships, and its debug information only needs lines.
# The program's libraries keep the build type's flags.
set(TESSARY_TEST_FLAGS -O1 -g1)

option(TESSARY_UNITY "compile the program's libraries in units of several files" ON)

# tessary_library(name SOURCES ... DEPS ... [PCH])
function(tessary_library name)
  cmake_parse_arguments(T "PCH" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${T_SOURCES})
  # The program's sources compile several to a unit: each unit instantiates
  # the JSON and standard templates once instead of once per file, which
  # is most of the work. TESSARY_UNITY=OFF compiles them one by one.
  if(TESSARY_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${TESSARY_WARNINGS})
  target_link_libraries(${name} PUBLIC ${T_DEPS})
  if(T_PCH)
    # One precompiled header for all: the first library makes it, the
    # others take it (their flags are the same).
    get_property(maker GLOBAL PROPERTY TESSARY_PCH_MAKER)
    if(maker)
      target_precompile_headers(${name} REUSE_FROM ${maker})
    else()
      target_precompile_headers(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src/pch.h)
      set_property(GLOBAL PROPERTY TESSARY_PCH_MAKER ${name})
    endif()
  endif()
endfunction()

# tessary_subsystem(<folder> [NAME name] [RECURSE] [NO_PCH] [SOURCES_GLOB pattern]
#                   [DEPS ...] [PRIVATE ...])
# The library of src/<folder>, named after the folder ("hub/core" makes
# hub_core): its .cpp files (RECURSE: also those of its subfolders; a glob
# pattern picks some of them), the precompiled header and the warnings.
# DEPS are linked publicly, PRIVATE keeps a system library's headers to the
# library itself. The layout check reads what each library links.
function(tessary_subsystem folder)
  cmake_parse_arguments(S "RECURSE;NO_PCH" "NAME;SOURCES_GLOB" "DEPS;PRIVATE" ${ARGN})
  string(REPLACE "/" "_" name ${folder})
  if(S_NAME)
    set(name ${S_NAME})
  endif()
  set(pattern "*.cpp")
  if(S_SOURCES_GLOB)
    set(pattern ${S_SOURCES_GLOB})
  endif()
  if(S_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/${pattern})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/${pattern})
  endif()
  if(NOT sources)
    message(FATAL_ERROR "src/${folder} has no sources matching ${pattern}")
  endif()
  set(pch PCH)
  if(S_NO_PCH)
    set(pch "")
  endif()
  tessary_library(${name} ${pch} SOURCES ${sources} DEPS ${S_DEPS})
  if(S_PRIVATE)
    target_link_libraries(${name} PRIVATE ${S_PRIVATE})
  endif()
  tessary_layout_record(${name} FOLDERS ${folder} DEPS ${S_DEPS})
endfunction()

# The layout check's record: which folder of src/ each library is made of
# and which of the program's own libraries it links.
function(tessary_layout_record name)
  cmake_parse_arguments(L "" "" "FOLDERS;DEPS" ${ARGN})
  set(own)
  foreach(dep ${L_DEPS})
    if(TARGET ${dep} AND NOT dep MATCHES "::")
      list(APPEND own ${dep})
    endif()
  endforeach()
  string(REPLACE ";" " " folders "${L_FOLDERS}")
  string(REPLACE ";" " " own "${own}")
  set_property(GLOBAL APPEND PROPERTY TESSARY_LAYOUT "${name}: ${folders}: ${own}")
endfunction()

# Writes the record to build/layout.txt, one library a line.
function(tessary_layout_write)
  get_property(lines GLOBAL PROPERTY TESSARY_LAYOUT)
  string(REPLACE ";" "\n" text "${lines}")
  file(WRITE ${PROJECT_BINARY_DIR}/layout.txt "${text}\n")
endfunction()

include(GoogleTest)

# Test binaries whose cases mostly wait (on browsers, agents, git, ssh): each
# case is a ctest entry of its own, so that the cases wait side by side
# instead of one after another. A single case still runs with
# `ctest -R builder_walks_test.Walks.TheOpAnswers`.
set(TESSARY_CASE_TESTS
  builder_walks_test builder_web_tools_test builder_history_test builder_drive_page_test
  builder_build_ask_test builder_web_browser_test agents_run_test core_plugins_repo_test
  library_client_test library_panel_routes_test library_site_program_test library_history_test)

# tessary_test(name SOURCES ... DEPS ...): one gtest binary, one ctest entry
# (one per case for the binaries named above). Every test runs with HOME,
# CORVANE_HOME and CORVANE_DATA in a temporary folder of its own
# (tests/test_main.cpp).
function(tessary_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${TESSARY_WARNINGS} ${TESSARY_TEST_FLAGS})
  target_link_libraries(${name} PRIVATE ${T_DEPS} tessary_test_main GTest::gtest GTest::gmock)
  target_precompile_headers(${name} REUSE_FROM tessary_test_main)
  add_dependencies(${name} vellumark-tessary)
  if(name IN_LIST TESSARY_CASE_TESTS)
    gtest_add_tests(TARGET ${name} SOURCES ${T_SOURCES} TEST_PREFIX "${name}." TEST_LIST entries)
  else()
    add_test(NAME ${name} COMMAND ${name})
    set(entries ${name})
  endif()
  set_property(TARGET ${name} PROPERTY TESSARY_TEST_ENTRIES ${entries})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${entries} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "TESSARY_BIN=$<TARGET_FILE:vellumark-tessary>;TESSARY_SOURCE=${PROJECT_SOURCE_DIR}")
endfunction()

# The ctest entries of a test binary: its own name, or one per case.
function(tessary_test_entries target out)
  get_property(entries TARGET ${target} PROPERTY TESSARY_TEST_ENTRIES)
  set(${out} ${entries} PARENT_SCOPE)
endfunction()
