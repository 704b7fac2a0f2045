#include "links/route_docs.h"

#include "web/api_docs.h"

namespace quorvel::links {

void document_link_field_routes(web::Router& router, const std::string& prefix) {
    const char* body =
        R"([{"in": "body", "name": "body", "required": true, "schema": {"type": "object",
      "properties": {"table_id": {"type": "string"}, "target_table_id": {"type": "string"},
      "name": {"type": "string"}, "link_type": {"type": "string", "example": "one_to_many"},
      "bidirectional": {"type": "boolean"}}}}])";
    web::document_routes(router, prefix, "Fields",
                         {
                             {"POST",
                              "/fields/link",
                              "创建关联字段",
                              true,
                              body,
                              {{201, "创建成功"}, {400, "请求参数错误"}}},
                             {"PUT",
                              "/fields/<field_id>/link",
                              "更新关联字段",
                              true,
                              body,
                              {{200, "更新成功"}, {404, "字段不存在"}}},
                             {"DELETE",
                              "/fields/<field_id>/link",
                              "删除关联字段",
                              true,
                              "",
                              {{200, "删除成功"}, {404, "字段不存在"}}},
                             {"GET",
                              "/tables/<table_id>/links",
                              "获取表格的关联关系",
                              true,
                              "",
                              {{200, "关联关系列表"}}},
                         });
}

void document_lookup_routes(web::Router& router, const std::string& prefix) {
    const char* body =
        R"([{"in": "body", "name": "body", "required": true, "schema": {"type": "object"}}])";
    web::document_routes(router, prefix, "Lookup",
                         {
                             {"POST",
                              "/tables/<table_id>/fields/lookup",
                              "创建查找字段",
                              true,
                              body,
                              {{201, "创建成功"}, {400, "请求参数错误"}}},
                             {"PUT",
                              "/fields/<field_id>/lookup",
                              "更新查找字段",
                              true,
                              body,
                              {{200, "更新成功"}, {404, "字段不存在"}}},
                             {"POST",
                              "/fields/<field_id>/lookup/preview",
                              "预览查找字段的结果",
                              true,
                              body,
                              {{200, "预览结果"}}},
                         });
}

}  // namespace quorvel::links
