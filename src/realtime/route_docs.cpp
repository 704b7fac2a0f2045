/*
 * Registers the API documentation entry of the real-time status route under the group "Realtime";
 * it only describes the route, whose handler is mounted separately by install_realtime_routes.
 */
#include "realtime/route_docs.h"

#include "web/api_docs.h"

namespace quorvel::realtime {

void document_realtime_routes(web::Router& router, const std::string& prefix) {
    web::document_routes(router, prefix, "Realtime",
                         {{"GET",
                           "/realtime/status",
                           "get_realtime_status",
                           "获取实时协作服务状态",
                           false,
                           "",
                           "",
                           {{200, "是否启用及连接地址"}}}});
}

}  // namespace quorvel::realtime
