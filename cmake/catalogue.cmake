# Turns the message catalogue (resources/catalogue.tsv) into C++: the file's bytes are
# embedded verbatim as an array, so tabs, quotes, braces, '|' and UTF-8 need no escaping.
# Usage: cmake -DIN=<catalogue.tsv> -DOUT=<catalogue_data.cpp> -P catalogue.cmake
if(NOT IN OR NOT OUT)
  message(FATAL_ERROR "catalogue.cmake: IN and OUT are required")
endif()
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the array into lines of 32 bytes to keep the generated file readable by tools
# (CMake regular expressions have no {n} repetition, so the pattern is spelt out).
string(REPEAT "0x[0-9a-f][0-9a-f]," 32 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\n" bytes "${bytes}")
set(content "// Generated from resources/catalogue.tsv by cmake/catalogue.cmake. Do not edit.
#include <cstddef>

namespace quorvel::i18n::detail {
extern const unsigned char catalogue_tsv[];
extern const std::size_t catalogue_tsv_size;
const unsigned char catalogue_tsv[] = {
${bytes}0x00};
const std::size_t catalogue_tsv_size = ${size};
}  // namespace quorvel::i18n::detail
")
get_filename_component(out_dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${out_dir}")
# Write only when the content changed, so an unchanged catalogue rebuilds nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
