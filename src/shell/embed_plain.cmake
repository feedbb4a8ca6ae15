# Build step (cmake -P) of builds without Brotli (the Windows build: Debian has no MinGW
# Brotli): writes the asset table with every staged file stored as it is. The bytes are
# pulled in by the assembler (.incbin), so the table costs no compile time; each file's
# hash is written beside it, so a changed file changes the source and rebuilds it.
#   -DSTAGE_DIR=... -DOUTPUT=... [-DFUNCTION=embedded_assets]
if(NOT FUNCTION)
  set(FUNCTION embedded_assets)
endif()
file(GLOB_RECURSE files RELATIVE "${STAGE_DIR}" "${STAGE_DIR}/*")
list(SORT files)
set(assembly "")
set(declarations "")
set(entries "")
set(index 0)
foreach(file IN LISTS files)
  set(path "${STAGE_DIR}/${file}")
  file(SIZE "${path}" size)
  file(SHA256 "${path}" hash)
  set(label "tavrisol_${FUNCTION}_${index}")
  string(APPEND assembly "    \"${label}:\\n\"\n    \"  .incbin \\\"${path}\\\"\\n\"  // ${hash}\n")
  string(APPEND declarations "extern \"C\" const char ${label}[];\n")
  string(APPEND entries "      {\"/${file}\", {${label}, ${size}}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(source "// Generated from ${STAGE_DIR} by embed_plain.cmake: do not edit.
#include \"embedded_assets.hpp\"

__asm__(
    \".section .rdata,\\\"dr\\\"\\n\"
${assembly}    \".text\\n\");

${declarations}
namespace tavrisol::shell {

std::span<const EmbeddedAsset> ${FUNCTION}() {
  static const EmbeddedAsset kTable[] = {
${entries}  };
  return kTable;
}

}  // namespace tavrisol::shell
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL source)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${source}")
