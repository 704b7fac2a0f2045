/*
 * Turns query arguments into a bounded page and size, runs a filtered table query for that page,
 * and builds the reply for an exception. A handler calls paging() first and passes its result to
 * table_page(), while internal_failure() belongs in the handler's catch block.
 */
#include "mail/route_paging.h"

#include "core/model.h"
#include "store/schema.h"
#include "util/log.h"
#include "util/stacktrace.h"
#include "web/context.h"
#include "web/envelope.h"
#include "web/route_kit.h"

namespace quorvel::mail {

using web::route_kit::int_arg;

std::pair<int, int> paging(const web::Request& r) {
    long long page = int_arg(r, "page", 1), per_page = int_arg(r, "per_page", 20);
    if (page < 1) page = 1;
    // Clamped while still a long long: page=5000000000 becomes 1000000000, where a bare cast would
    // not fit a 32-bit int.
    if (page > 1000000000LL) page = 1000000000LL;
    // An oversized page size falls back instead of being capped: 101 gives 20, not 100.
    if (per_page < 1 || per_page > 100) per_page = 20;
    return {static_cast<int>(page), static_cast<int>(per_page)};
}

web::Response table_page(const std::string& table, const std::string& where,
                         const store::Params& params, const std::string& order, int page,
                         int per_page, nlohmann::json (*to_dict)(const nlohmann::json&),
                         const std::string& message) {
    // `table`, `where` and `order` are spliced into the SQL as they are, so they must be built
    // from fixed text; request values go through `params`.
    auto& s = store::session();
    auto counted = s.execute("SELECT COUNT(*) AS n FROM " + table + " WHERE " + where, params);
    const long long total = counted.rows.empty() ? 0 : counted.rows.front().integer("n");
    auto rows =
        store::select_rows(s, table,
                           where + " ORDER BY " + order + " LIMIT " + std::to_string(per_page) +
                               " OFFSET " + std::to_string(core::page_offset(page, per_page)),
                           params);
    nlohmann::json items = nlohmann::json::array();
    for (const auto& row : rows) items.push_back(to_dict(row));
    return web::paginated_response(items, total, page, per_page, message);
}

web::Response internal_failure(const std::exception& e, const std::string& message, bool trace) {
    const std::string id = web::current_request_id();
    QV_ERROR("[" + id + "] " + e.what());
    if (trace) QV_ERROR("[" + id + "] 堆栈跟踪: " + util::current_trace());
    return web::error_response(message, 500, std::string("internal_server_error"), std::nullopt,
                               id);
}

}  // namespace quorvel::mail
