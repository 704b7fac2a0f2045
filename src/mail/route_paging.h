// Query arguments and failure replies shared by the mail and notification route groups.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "web/http.h"

namespace quorvel::mail {

// A whole-number query argument, or `fallback` when it is missing or no whole number.
long long int_arg(const web::Request& r, const std::string& name, long long fallback);
// `page` and `per_page`: a page below 1 is 1; a size outside 1..100 is 20. Pages are held to a
// range an int keeps.
std::pair<int, int> paging(const web::Request& r);
// The 500 reply for an unexpected failure: the failure (and, with `trace`, the stack) logged
// under the request id, which the reply carries.
web::Response internal_failure(const std::exception& e, const std::string& message,
                               bool trace = true);

}  // namespace quorvel::mail
