#include "mail/route_paging.h"

#include <regex>

#include "util/log.h"
#include "util/stacktrace.h"
#include "web/context.h"
#include "web/envelope.h"

namespace quorvel::mail {

long long int_arg(const web::Request& r, const std::string& name, long long fallback) {
    auto v = r.arg(name);
    if (!v) return fallback;
    static const std::regex whole(R"(^\s*[+-]?\d{1,18}\s*$)");
    if (!std::regex_match(*v, whole)) return fallback;
    return std::stoll(*v);
}

std::pair<int, int> paging(const web::Request& r) {
    long long page = int_arg(r, "page", 1), per_page = int_arg(r, "per_page", 20);
    if (page < 1) page = 1;
    if (page > 1000000000LL) page = 1000000000LL;
    if (per_page < 1 || per_page > 100) per_page = 20;
    return {static_cast<int>(page), static_cast<int>(per_page)};
}

web::Response internal_failure(const std::exception& e, const std::string& message, bool trace) {
    const std::string id = web::current_request_id();
    QV_ERROR("[" + id + "] " + e.what());
    if (trace) QV_ERROR("[" + id + "] 堆栈跟踪: " + util::current_trace());
    return web::error_response(message, 500, std::string("internal_server_error"), std::nullopt,
                               id);
}

}  // namespace quorvel::mail
