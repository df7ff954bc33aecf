# Files laid into the program at build time. tessary_embed(target DIRS ...)
# makes an assembly file that pulls each file in with .incbin and a C++ index
# of paths, so the program serves them from memory without a compile-time
# byte array.
function(tessary_embed target)
  cmake_parse_arguments(E "" "PREFIX" "DIRS" ${ARGN})
  set(files)
  foreach(dir ${E_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
    list(APPEND files ${found})
  endforeach()
  list(SORT files)
  set(out_s ${CMAKE_CURRENT_BINARY_DIR}/${target}_data.S)
  set(out_cpp ${CMAKE_CURRENT_BINARY_DIR}/${target}_index.cpp)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_files.txt)
  string(REPLACE ";" "\n" files_text "${files}")
  file(WRITE ${list_file}.in "${E_DIRS}\n${files_text}\n")
  configure_file(${list_file}.in ${list_file} COPYONLY)
  add_custom_command(
    OUTPUT ${out_s} ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -DLIST=${list_file} -DOUT_S=${out_s} -DOUT_CPP=${out_cpp}
            -DSYMBOL=${target} -P ${PROJECT_SOURCE_DIR}/cmake/embed_gen.cmake
    DEPENDS ${files} ${list_file} ${PROJECT_SOURCE_DIR}/cmake/embed_gen.cmake
    COMMENT "Embedding files for ${target}")
  add_library(${target} OBJECT ${out_s} ${out_cpp})
  set_source_files_properties(${out_s} PROPERTIES OBJECT_DEPENDS "${files}")
  target_link_libraries(${target} PUBLIC hub_core)
endfunction()
