/*
 * Describes the link-field and lookup endpoints as plain data, with one call to
 * web::document_routes for each group. An entry holds the HTTP method, path, an identifier, a
 * Chinese summary, the members in a compact text form and the status codes with their
 * descriptions. Entries are text with no tie to a handler, so the compiler cannot notice when a
 * path or member here drifts from the route it describes.
 */
#include "links/route_docs.h"

#include "web/api_docs.h"

namespace quorvel::links {

// Paths are written without `prefix`, which travels as its own argument: with `/api`, the entry
// `/fields/link` stands for `/api/fields/link`.
void document_link_field_routes(web::Router& router, const std::string& prefix) {
    // Adjacent literals form one string with nothing put between them, so each piece of a member
    // list except the last must keep its trailing ", "; without it `uuid` and `relationship_type`
    // would run together.
    web::document_routes(
        router, prefix, "Fields",
        {
            {"POST",
             "/fields/link",
             "create_link_field",
             "创建关联字段",
             true,
             "table_id*:uuid, target_table_id*:uuid, "
             "relationship_type:string(one_to_one|one_to_many|many_to_one|many_to_many), "
             "name:string, display_field_id:uuid, bidirectional:boolean, description:string",
             "",
             {{201, "创建成功"}, {403, "无权创建"}}},
            {"PUT",
             "/fields/<field_id>/link",
             "update_link_field",
             "更新关联字段",
             true,
             "name:string, description:string, display_field_id:uuid, "
             "relationship_type:string(one_to_one|one_to_many|many_to_one|many_to_many), "
             "bidirectional:boolean",
             "",
             {{200, "更新成功"}, {403, "无权修改"}, {500, "更新失败"}}},
            {"DELETE",
             "/fields/<field_id>/link",
             "delete_link_field",
             "删除关联字段",
             true,
             "",
             "",
             {{200, "删除成功"}, {403, "无权删除"}, {500, "删除失败"}}},
            {"GET",
             "/tables/<table_id>/links",
             "list_table_links",
             "获取表格的关联关系",
             true,
             "",
             "",
             {{200, "关联关系列表"}, {403, "无权访问"}, {500, "获取失败"}}},
        });
}

// The star moves between entries: creation marks `name` and leaves `config` plain, while the
// update marks `config` and leaves `name` plain.
void document_lookup_routes(web::Router& router, const std::string& prefix) {
    web::document_routes(router, prefix, "Lookup",
                         {
                             {"POST",
                              "/tables/<table_id>/fields/lookup",
                              "create_lookup_field",
                              "创建查找字段",
                              true,
                              "name*:string, description:string, config:object",
                              "",
                              {{200, "创建成功"}, {403, "无权创建"}}},
                             {"PUT",
                              "/fields/<field_id>/lookup",
                              "update_lookup_field",
                              "更新查找字段",
                              true,
                              "name:string, description:string, config*:object",
                              "",
                              {{200, "更新成功"}, {403, "无权修改"}}},
                             {"POST",
                              "/fields/<field_id>/lookup/preview",
                              "preview_lookup",
                              "预览查找字段的结果",
                              true,
                              "record_id*:uuid, config:object",
                              "",
                              {{200, "预览结果"}, {403, "无权访问"}}},
                         });
}

}  // namespace quorvel::links
