# cmake -DIN=<icon file> -DOUT=<.cpp> -P embed_icon.cmake: writes the bytes of
# IN as the definition of vorn::macapp::IconBytes().
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
string(REGEX REPLACE "(([^,]*,){32})" "\\1\n" body "${body}")
file(WRITE ${OUT} "// Generated from vorn.icns by embed_icon.cmake; do not edit.\n"
  "#include <string_view>\n\n#include \"internal/runner/macapp/macapp.h\"\n\n"
  "namespace vorn::macapp {\nnamespace {\nconstexpr char kIcon[${size}] = {\n${body}};\n}  // namespace\n\n"
  "std::string_view IconBytes() { return std::string_view(kIcon, sizeof kIcon); }\n\n}  // namespace vorn::macapp\n")
