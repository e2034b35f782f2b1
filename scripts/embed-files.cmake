# Writes OUT, a C++ source holding every file of DIR (names relative to
# DIR), for the embedded front end. Run with cmake -P.
file(GLOB_RECURSE files RELATIVE "${DIR}" "${DIR}/*")
list(SORT files)
set(body "")
set(n 0)
foreach(f IN LISTS files)
  file(READ "${DIR}/${f}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char kFile${n}[] = {${bytes} 0};\n")
  string(APPEND entries "      {\"${f}\", std::string(kFile${n}, sizeof kFile${n} - 1)},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from the front end folder; do not edit.
#include \"ui/embed.h\"

namespace vc::ui {
namespace {
${body}}  // namespace

const std::map<std::string, std::string>& frontendFiles() {
  static const std::map<std::string, std::string> files = {
${entries}  };
  return files;
}

}  // namespace vc::ui
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
