# cmake -DOUTPUT=file.cpp -DINPUTS="a;b;..." -P embed_web_files.cmake
# Writes a C++ source with the bytes of every input file and the table that
# find_web_file (include/http/web_files.h) searches.
set(body "// Generated at build time from web/; do not edit.\n#include \"http/web_files.h\"\n\nnamespace {\n")
set(table "")
set(index 0)
foreach(input IN LISTS INPUTS)
  get_filename_component(name "${input}" NAME)
  file(READ "${input}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # One line per 32 bytes keeps the source readable by tools.
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char file${index}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${name}\", file${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nextern const WebFile kWebFiles[];\nextern const std::size_t kWebFileCount;\n")
string(APPEND body "const WebFile kWebFiles[] = {\n${table}};\nconst std::size_t kWebFileCount = ${index};\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
# Only a real change touches the output, so an unchanged page rebuilds nothing.
configure_file("${OUTPUT}.tmp" "${OUTPUT}" COPYONLY)
file(REMOVE "${OUTPUT}.tmp")
