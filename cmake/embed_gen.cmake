cmake_policy(SET CMP0007 NEW)
# Script mode: reads the list made by tessary_embed and writes the .S and
# index files. The first line of the list holds the root folders; a file's
# path is taken relative to the root that holds it.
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
#include \"hub/core/embedded.h\"
${decls}
namespace {
const tessary::core::EmbeddedFile kFiles[] = {
${entries}  {nullptr, nullptr, nullptr},
};
const tessary::core::EmbeddedRegistration kRegistration(kFiles);
}  // namespace
")
