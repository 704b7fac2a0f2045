#include "mail/route_paging.h"

#include <regex>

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

}  // namespace quorvel::mail
