// Compact JSON text appended straight to a string, byte for byte as the replies have always been
// written (nlohmann's dump(-1, ' ', true, error_handler_t::replace)): object members in their
// sorted key order, no spaces, characters outside ASCII (and DEL) as lower-case \u escapes (a
// surrogate pair above U+FFFF), control characters as their short escapes or \u, "/" left as it
// is, whole numbers in decimal, other numbers in the shortest form that reads back to the same
// double (with ".0" when it would look whole), NaN and infinities as null, and each ill-formed
// UTF-8 sequence as \ufffd.
//
//   std::string out;
//   util::append_json(out, value);          // a whole document
//   util::append_json_string(out, "名称");  // "\u540d\u79f0", quotes included
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quorvel::util {

void append_json(std::string& out, const nlohmann::json& value);
void append_json_string(std::string& out, std::string_view text);

}  // namespace quorvel::util
