cmake_policy(VERSION 3.25)
# A folder of parts that make one file holds an ORDER file: "#" lines are
# comments, one line "into NAME" names the joined file (it lands beside the
# folder; a .js script or a .css style sheet), every other line is a part of
# the same kind, in order. Sets into_var and parts_var (full paths). A part
# listed but missing, or a file of that kind there not listed, is an error:
# a forgotten part would still yield a file, a broken one.
function(tessary_embed_order order into_var parts_var)
  get_filename_component(dir "${order}" DIRECTORY)
  file(READ "${order}" text)
  # Comments go first: a ';' in one would split it into list items.
  string(REGEX REPLACE "(^|\n)[ \t]*#[^\n]*" "\\1" text "${text}")
  if(text MATCHES ";")
    message(FATAL_ERROR "${order}: a line holds a ';'")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(into "")
  foreach(line ${lines})
    if(line MATCHES "^[ \t]*into[ \t]+([A-Za-z0-9][A-Za-z0-9._-]*)[ \t]*$")
      if(NOT into STREQUAL "")
        message(FATAL_ERROR "${order}: more than one \"into\" line")
      endif()
      set(into "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(into STREQUAL "")
    message(FATAL_ERROR "${order}: no \"into NAME\" line names the joined file")
  endif()
  if(into MATCHES "\\.(js|css)$")
    set(kind "${CMAKE_MATCH_1}")
  else()
    message(FATAL_ERROR "${order}: ${into} is neither a .js nor a .css file")
  endif()
  set(parts)
  foreach(line ${lines})
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^into[ \t]")
      continue()
    elseif(line MATCHES "^[A-Za-z0-9][A-Za-z0-9._-]*\\.${kind}$")
      if("${dir}/${line}" IN_LIST parts)
        message(FATAL_ERROR "${order}: ${line} is listed twice")
      endif()
      if(NOT EXISTS "${dir}/${line}")
        message(FATAL_ERROR "${order}: ${line} is listed but missing")
      endif()
      list(APPEND parts "${dir}/${line}")
    else()
      message(FATAL_ERROR "${order}: not a part name: ${line}")
    endif()
  endforeach()
  if(NOT parts)
    message(FATAL_ERROR "${order}: lists no parts")
  endif()
  file(GLOB present LIST_DIRECTORIES false "${dir}/*.${kind}")
  foreach(f ${present})
    if(NOT f IN_LIST parts)
      get_filename_component(n "${f}" NAME)
      message(FATAL_ERROR "${order}: ${n} is a part that is not listed")
    endif()
  endforeach()
  set(${into_var} "${into}" PARENT_SCOPE)
  set(${parts_var} "${parts}" PARENT_SCOPE)
endfunction()

# embed.cmake includes this file for the function above.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  return()
endif()

# Script mode with ORDER and OUT: join the parts, byte for byte, into OUT.
if(DEFINED ORDER)
  tessary_embed_order("${ORDER}" into parts)
  execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${parts} OUTPUT_FILE "${OUT}.tmp"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE "${OUT}.tmp")
    message(FATAL_ERROR "joining ${ORDER} failed: ${rc}")
  endif()
  file(RENAME "${OUT}.tmp" "${OUT}")
  return()
endif()

# Script mode with LIST: read the list made by tessary_embed and write the
# .S and index files. The first line of the list holds the root folders; a
# file's path is taken relative to the root that holds it.
file(STRINGS ${LIST} lines)
list(POP_FRONT lines roots)
set(asm ".section .rodata\n")
set(entries "")
set(i 0)
foreach(f ${lines})
  if(f STREQUAL "")
    continue()
  endif()
  set(rel "")
  foreach(root ${roots})
    string(LENGTH "${root}/" n)
    string(SUBSTRING "${f}" 0 ${n} head)
    if(head STREQUAL "${root}/")
      get_filename_component(base "${root}" NAME)
      string(SUBSTRING "${f}" ${n} -1 tail)
      set(rel "${base}/${tail}")
    endif()
  endforeach()
  string(APPEND asm ".balign 16\n${SYMBOL}_${i}:\n.incbin \"${f}\"\n${SYMBOL}_${i}_end:\n.byte 0\n")
  string(APPEND entries "  {\"${rel}\", ${SYMBOL}_${i}, ${SYMBOL}_${i}_end},\n")
  string(APPEND decls "extern \"C\" const unsigned char ${SYMBOL}_${i}[], ${SYMBOL}_${i}_end[];\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND asm ".section .note.GNU-stack,\"\",@progbits\n")
foreach(k RANGE 0 ${i})
  if(k LESS i)
    string(APPEND globals ".global ${SYMBOL}_${k}\n.global ${SYMBOL}_${k}_end\n")
  endif()
endforeach()
file(WRITE ${OUT_S} "${globals}${asm}")
file(WRITE ${OUT_CPP} "// Generated: the index of the files embedded in ${SYMBOL}.
#include \"base/sys/embedded.h\"
${decls}
namespace {
const tessary::base::EmbeddedFile kFiles[] = {
${entries}  {nullptr, nullptr, nullptr},
};
const tessary::base::EmbeddedRegistration kRegistration(kFiles);
}  // namespace
")
