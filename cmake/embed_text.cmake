# Embeds a text file shipped under resources/ into C++ as a NUL-terminated character array named
# SYMBOL in namespace NS.
# Usage: cmake -DIN=<file> -DOUT=<file.cpp> -DNS=<namespace> -DSYMBOL=<name> -P embed_text.cmake
if(NOT IN OR NOT OUT OR NOT NS OR NOT SYMBOL)
  message(FATAL_ERROR "embed_text.cmake: IN, OUT, NS and SYMBOL are required")
endif()
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x[0-9a-f][0-9a-f]," 32 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\n" bytes "${bytes}")
set(content "// Generated from ${IN} by cmake/embed_text.cmake. Do not edit.
namespace ${NS} {
extern const char ${SYMBOL}[];
const char ${SYMBOL}[] = {
${bytes}0x00};
}  // namespace ${NS}
")
get_filename_component(out_dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${out_dir}")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
