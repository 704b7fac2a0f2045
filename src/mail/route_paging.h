// Query arguments and failure replies shared by the mail and notification route groups.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "store/database.h"
#include "web/http.h"

namespace quorvel::mail {

// `page` and `per_page`: a page below 1 is 1; a size outside 1..100 is 20. Pages are held to a
// range an int keeps.
std::pair<int, int> paging(const web::Request& r);
// The paginated reply of one page of `table`'s rows that match `where`, in `order`, each row
// shown through `to_dict`.
web::Response table_page(const std::string& table, const std::string& where,
                         const store::Params& params, const std::string& order, int page,
                         int per_page, nlohmann::json (*to_dict)(const nlohmann::json&),
                         const std::string& message);
// The 500 reply for an unexpected failure: the failure (and, with `trace`, the stack) logged
// under the request id, which the reply carries.
web::Response internal_failure(const std::exception& e, const std::string& message,
                               bool trace = true);

}  // namespace quorvel::mail
