# Writes INPUT as a C++ string constant into OUTPUT, byte for byte.
file(READ ${INPUT} content HEX)
string(LENGTH "${content}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE ${OUTPUT}
  "// Generated from app/api/openapi.json; do not edit.\n"
  "#include \"api/embed.hpp\"\n"
  "namespace korvo::api {\n"
  "namespace { constexpr char kBytes[] = {${bytes}}; }\n"
  "const std::string_view ApenapiJson(kBytes, ${size});\n"
  "}\n")
