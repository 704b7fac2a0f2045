// Text placed into HTML.
#pragma once

#include <string>

namespace quorvel::util {

// Escapes &, <, > and, unless `quotes` is false, " and ' (as &quot; and &#x27;), so that the
// text stands as itself in element content and quoted attribute values.
std::string html_escape(const std::string& text, bool quotes = true);

}  // namespace quorvel::util
