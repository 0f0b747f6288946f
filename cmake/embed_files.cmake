# Turns files into a C++ source holding their bytes, so the program carries its settings page and
# tray icon without reading anything from disk at run time.
#   cmake -DOUT=<file.cpp> -DENTRIES="name=path;name=path" -P embed_files.cmake
set(body "")
set(table "")
set(i 0)
foreach(entry IN LISTS ENTRIES)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} name)
  math(EXPR start "${eq} + 1")
  string(SUBSTRING "${entry}" ${start} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  get_filename_component(ext "${path}" LAST_EXT)
  if(ext STREQUAL ".html")
    set(mime "text/html; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(mime "text/css; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(mime "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".png")
    set(mime "image/png")
  elseif(ext STREQUAL ".svg")
    set(mime "image/svg+xml")
  else()
    set(mime "application/octet-stream")
  endif()
  string(APPEND body "const unsigned char file${i}[] = {\n${bytes}0x00};\n")
  string(APPEND table "    {\"${name}\", \"${mime}\", {reinterpret_cast<const char*>(file${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.new" "// Generated from the files it names; do not edit.
#include \"shell/embedded_files.hpp\"

namespace tavrin {
namespace {
${body}
const EmbeddedFile kFiles[] = {
${table}};
}  // namespace

std::span<const EmbeddedFile> embedded_files() { return kFiles; }

}  // namespace tavrin
")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.new" "${OUT}")
file(REMOVE "${OUT}.new")
