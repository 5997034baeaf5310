# Writes INPUT as the C++ string constant korvo::api::NAME, declared in
# HEADER, into OUTPUT, byte for byte.
file(READ ${INPUT} content HEX)
string(LENGTH "${content}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE ${OUTPUT}
  "// Generated from ${SOURCE}; do not edit.\n"
  "#include \"${HEADER}\"\n"
  "namespace korvo::api {\n"
  "namespace { constexpr char kBytes[] = {${bytes}}; }\n"
  "const std::string_view ${NAME}(kBytes, ${size});\n"
  "}\n")
