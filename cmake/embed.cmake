# Files laid into the program at build time. tessary_embed(target DIRS ...)
# makes an assembly file that pulls each file in with .incbin and a C++ index
# of paths, so the program serves them from memory without a compile-time
# byte array.
#
# A folder holding an ORDER file is one file kept in parts (the bridge client
# assets/ostrel/ is joined into /ostrel-shim.js, the desk's style sheets
# assets/desk/styles/ into desk.bundle.css): the parts are joined in the
# order that file lists, byte for byte, into a file in the build folder, and
# that file is embedded beside the folder under the name ORDER gives, in
# place of the parts.
include(${CMAKE_CURRENT_LIST_DIR}/embed_gen.cmake)

function(tessary_embed target)
  cmake_parse_arguments(E "" "PREFIX" "DIRS" ${ARGN})
  set(files)
  set(roots ${E_DIRS})
  foreach(dir ${E_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
    set(orders ${found})
    list(FILTER orders INCLUDE REGEX "/ORDER$")
    foreach(order ${orders})
      get_filename_component(parts_dir "${order}" DIRECTORY)
      if(parts_dir STREQUAL dir)
        message(FATAL_ERROR "${order}: the parts need a folder of their own")
      endif()
      tessary_embed_order(${order} name parts)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${order})
      get_filename_component(base "${dir}" NAME)
      get_filename_component(parent "${parts_dir}" DIRECTORY)
      file(RELATIVE_PATH rel_parent "${dir}" "${parent}")
      file(RELATIVE_PATH rel_parts "${dir}" "${parts_dir}")
      if(rel_parent STREQUAL "")
        set(rel "${name}")
      else()
        set(rel "${rel_parent}/${name}")
      endif()
      if(EXISTS "${dir}/${rel}")
        message(FATAL_ERROR "${dir}/${rel} is also made from ${parts_dir}: keep one")
      endif()
      set(join_root ${CMAKE_CURRENT_BINARY_DIR}/${target}_joined/${base})
      set(joined ${join_root}/${rel})
      set(part_files)
      foreach(f ${found})
        string(FIND "${f}" "${parts_dir}/" at)
        if(at EQUAL 0)
          list(APPEND part_files "${f}")
        endif()
      endforeach()
      list(REMOVE_ITEM found ${part_files})
      add_custom_command(
        OUTPUT ${joined}
        COMMAND ${CMAKE_COMMAND} -DORDER=${order} -DOUT=${joined}
                -P ${PROJECT_SOURCE_DIR}/cmake/embed_gen.cmake
        DEPENDS ${part_files} ${PROJECT_SOURCE_DIR}/cmake/embed_gen.cmake
        COMMENT "Joining ${base}/${rel_parts}/ into ${base}/${rel}")
      list(APPEND found ${joined})
      list(APPEND roots ${join_root})
    endforeach()
    list(APPEND files ${found})
  endforeach()
  list(REMOVE_DUPLICATES roots)
  list(SORT files)
  set(out_s ${CMAKE_CURRENT_BINARY_DIR}/${target}_data.S)
  set(out_cpp ${CMAKE_CURRENT_BINARY_DIR}/${target}_index.cpp)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_files.txt)
  string(REPLACE ";" "\n" files_text "${files}")
  file(WRITE ${list_file}.in "${roots}\n${files_text}\n")
  configure_file(${list_file}.in ${list_file} COPYONLY)
  add_custom_command(
    OUTPUT ${out_s} ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -DLIST=${list_file} -DOUT_S=${out_s} -DOUT_CPP=${out_cpp}
            -DSYMBOL=${target} -P ${PROJECT_SOURCE_DIR}/cmake/embed_gen.cmake
    DEPENDS ${files} ${list_file} ${PROJECT_SOURCE_DIR}/cmake/embed_gen.cmake
    COMMENT "Embedding files for ${target}")
  add_library(${target} OBJECT ${out_s} ${out_cpp})
  set_source_files_properties(${out_s} PROPERTIES OBJECT_DEPENDS "${files}")
  target_link_libraries(${target} PUBLIC base)
endfunction()
