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
# Unoptimized, it compiles in little more than half the time; the code it
# tests is the program's libraries, which keep the build type's flags.
set(TESSARY_TEST_FLAGS -O0 -g1)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC collects its garbage from 128 MB on; a test folder's unit grows to
  # 2 GB, and collecting on the way there was a tenth of its compile. The
  # code it makes is the same. (The program's units gain less, and its
  # websocket file lost.)
  list(APPEND TESSARY_TEST_FLAGS --param=ggc-min-heapsize=1048576)
  # So a compile may take 2.5 GB: no more at once than the memory holds,
  # where that is fewer than the processors.
  cmake_host_system_information(RESULT _mem_mb QUERY TOTAL_PHYSICAL_MEMORY)
  math(EXPR _compile_jobs "${_mem_mb} / 2500")
  if(_compile_jobs LESS 1)
    set(_compile_jobs 1)
  endif()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS compile=${_compile_jobs})
  set(CMAKE_JOB_POOL_COMPILE compile)
endif()

option(TESSARY_UNITY "compile the program's libraries in units of several files" ON)
# A cold build, as CI's, is cheapest with a library's files as one unit (a
# third less work than units of eight); a developer who edits one file of a
# large library and waits for its unit may want 8.
set(TESSARY_UNITY_BATCH 0 CACHE STRING "the program's files compiled to a unit (0: a library's all)")

# tessary_library(name SOURCES ... DEPS ... [PCH])
function(tessary_library name)
  cmake_parse_arguments(T "PCH" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${T_SOURCES})
  # The program's sources compile several to a unit: each unit instantiates
  # the JSON and standard templates once instead of once per file, which
  # is most of the work. TESSARY_UNITY=OFF compiles them one by one.
  if(TESSARY_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TESSARY_UNITY_BATCH})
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

# tessary_test(name SOURCES ... DEPS ... [PREFIX p] [TIMEOUT s]): one gtest
# binary for several test files, and one ctest entry per case, named after
# the case's file: tests/hub/core/config_test.cpp's Config.Loads becomes
# core_config_test.Config.Loads, so `ctest -R core_config_test` still picks
# one file and the cases of a file wait side by side. A file's own needs go
# through tessary_test_link. Every test runs with HOME, CORVANE_HOME and
# CORVANE_DATA in a temporary folder of its own (tests/test_main.cpp).
#
# A folder's files compile as one unit (TESSARY_TEST_UNITY files a unit, if
# set): most of a test file's compile is instantiating gtest's, the JSON's
# and the standard templates, which a unit does once for all its files.
# scripts/check-unity keeps the names a test file keeps to itself apart
# within its folder.
set(TESSARY_TEST_UNITY 0 CACHE STRING "test files compiled to a unit (0: a folder's all, 1: one by one)")
function(tessary_test name)
  cmake_parse_arguments(T "" "TIMEOUT;PREFIX" "SOURCES;DEPS" ${ARGN})
  set(deps ${T_DEPS} tessary_test_main GTest::gtest GTest::gmock)
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${TESSARY_WARNINGS} ${TESSARY_TEST_FLAGS})
  target_link_libraries(${name} PRIVATE ${deps})
  target_precompile_headers(${name} REUSE_FROM tessary_test_main)
  if(NOT TESSARY_TEST_UNITY EQUAL 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TESSARY_TEST_UNITY})
  endif()
  if(T_PREFIX)
    foreach(src ${T_SOURCES})
      get_filename_component(stem ${src} NAME_WE)
      set_property(GLOBAL PROPERTY TESSARY_TEST_BINARY_${T_PREFIX}_${stem} ${name})
    endforeach()
  endif()
  # The tests run the program, so building them builds it; the link waits
  # for it, not the compiles (a target dependency would hold every test
  # compile until the whole program is linked).
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:vellumark-tessary>
                                                           $<TARGET_FILE:vellumark-tessary-test>)
  # No --gdb-index: lld's index of the libraries' name tables made each test
  # program 210 MB instead of 47, and its link slower.
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(all)
  foreach(src ${T_SOURCES})
    get_filename_component(stem ${src} NAME_WE)
    if(T_PREFIX)
      set(file ${T_PREFIX}_${stem})
    else()
      set(file ${name})
    endif()
    gtest_add_tests(TARGET ${name} SOURCES ${src} TEST_PREFIX "${file}." TEST_LIST entries)
    if(NOT entries)
      message(FATAL_ERROR "${src} has no test cases")
    endif()
    set_tests_properties(${entries} PROPERTIES TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "TESSARY_BIN=$<TARGET_FILE:vellumark-tessary>;TESSARY_SOURCE=${PROJECT_SOURCE_DIR}")
    set_property(GLOBAL PROPERTY TESSARY_TEST_ENTRIES_${file} ${entries})
    # The cases of one file as a gtest filter, for entries that run the
    # whole file again (under a virtual screen, with a keyring).
    string(REPLACE "${file}." "" cases "${entries}")
    string(REPLACE ";" ":" cases "${cases}")
    set_property(GLOBAL PROPERTY TESSARY_TEST_FILTER_${file} ${cases})
    list(APPEND all ${entries})
  endforeach()
  set_property(TARGET ${name} PROPERTY TESSARY_TEST_ENTRIES ${all})
endfunction()

# tessary_test_link(file libs...): libraries one test file needs beyond its
# folder's; its folder's binary links them (and its compile sees them).
function(tessary_test_link file)
  get_property(bin GLOBAL PROPERTY TESSARY_TEST_BINARY_${file})
  if(NOT bin)
    message(FATAL_ERROR "no test file named ${file}")
  endif()
  target_link_libraries(${bin} PRIVATE ${ARGN})
endfunction()

# The ctest entries of one test file (core_config_test) or of a whole test
# binary (core_tests).
function(tessary_test_entries file out)
  get_property(entries GLOBAL PROPERTY TESSARY_TEST_ENTRIES_${file})
  if(NOT entries AND TARGET ${file})
    get_property(entries TARGET ${file} PROPERTY TESSARY_TEST_ENTRIES)
  endif()
  if(NOT entries)
    message(FATAL_ERROR "no test entries named ${file}")
  endif()
  set(${out} ${entries} PARENT_SCOPE)
endfunction()

# --gtest_filter=<the cases of one test file>.
function(tessary_test_filter file out)
  get_property(cases GLOBAL PROPERTY TESSARY_TEST_FILTER_${file})
  if(NOT cases)
    message(FATAL_ERROR "no test file named ${file}")
  endif()
  set(${out} "--gtest_filter=${cases}" PARENT_SCOPE)
endfunction()
