// The Content-Disposition header of a file answer: a quoted ASCII name for every client and
// the exact UTF-8 name percent-encoded beside it.
#pragma once

#include <string>

namespace quorvel::util {

// `disposition` ("attachment" or "inline"); `filename="<fallback>"; filename*=UTF-8''<encoded>`.
// The fallback keeps printable ASCII except quotes and backslashes and writes "_" for each other
// character (a UTF-8 sequence counts as one); an empty fallback becomes "download".
std::string content_disposition(const std::string& disposition, const std::string& filename);

}  // namespace quorvel::util
