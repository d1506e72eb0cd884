# Writes a C++ source holding every prompt template as a string, so the
# executable carries its templates. Run as:
#   cmake -DOUT=file.cc -DFILES="a.tmpl;b.tmpl" -P embed_templates.cmake
set(body "")
foreach(path IN LISTS FILES)
  get_filename_component(name "${path}" NAME)
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(MAKE_C_IDENTIFIER "${name}" ident)
  string(APPEND arrays "constexpr char k_${ident}[] = {${bytes} 0};\n")
  string(APPEND body "    {\"templates/${name}\", std::string_view(k_${ident}, ${size})},\n")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from src/pi/templates at build time; do not edit.
#include \"pi/prompt_render.h\"

namespace pi {
namespace {
${arrays}
constexpr EmbeddedFile kFiles[] = {
${body}};
}  // namespace

std::span<const EmbeddedFile> promptTemplateFS() { return kFiles; }

}  // namespace pi
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
