# Writes OUT, a C++ file holding every file under SKILLS_DIR as bytes, for
# nativeskills::StoredFiles. Run as: cmake -DSKILLS_DIR=... -DOUT=... -P this.
file(GLOB_RECURSE files RELATIVE ${SKILLS_DIR} ${SKILLS_DIR}/*)
list(SORT files)
set(body "")
set(table "")
set(i 0)
foreach(rel ${files})
  file(READ ${SKILLS_DIR}/${rel} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  file(SIZE ${SKILLS_DIR}/${rel} size)
  string(APPEND body "constexpr char kFile${i}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"skills/${rel}\", std::string_view(kFile${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.new "// Generated from the skills folder; do not edit.\n"
  "#include \"internal/runner/nativeskills/nativeskills.h\"\n\n"
  "namespace vorn::nativeskills {\nnamespace {\n${body}}  // namespace\n\n"
  "std::span<const StoredFile> StoredFiles() {\n  static const StoredFile files[] = {\n${table}  };\n"
  "  return files;\n}\n\n}  // namespace vorn::nativeskills\n")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
