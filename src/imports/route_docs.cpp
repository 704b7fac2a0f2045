/*
 * Hands the web layer one description per import and export route: method, path below the prefix,
 * title, accepted members and possible replies. It only describes; the handlers in routes.cpp do
 * their own checks on what a request holds.
 */
#include "imports/route_docs.h"

#include "web/api_docs.h"

namespace quorvel::imports {

// Uses the same `prefix` as install_import_export_routes, since each path here is relative to it
// and has to match a mounted one. A route added, renamed or dropped there needs the same change in
// this list.
void document_import_export_routes(web::Router& router, const std::string& prefix) {
    // Shared by the preview and the real import, which run through the same file_import. The
    // starred members are the ones that handler refuses to go without.
    const char* const upload =
        "@file*:file, @table_id*:uuid, @field_mapping:string, @file_type:string(excel|csv)";
    // Shared by the three exports whose path fixes the format; the general /export entry spells
    // out its own list because it also takes `format`.
    const char* const export_body = "table_id*:uuid, record_ids:array<uuid>, field_ids:array<uuid>";
    web::document_routes(
        router, prefix, "Import/Export",
        {
            {"POST",
             "/import/preview",
             "预览导入数据",
             true,
             upload,
             {{200, "预览结果"}, {403, "无权导入"}}},
            {"POST", "/import", "导入数据", true, upload, {{201, "导入成功"}, {403, "无权导入"}}},
            {"POST",
             "/import/json",
             "导入 JSON 数据",
             true,
             "table_id*:uuid, data*:array<object>, field_mapping:object, preview_only:boolean",
             {{200, "预览结果"}, {201, "导入成功"}, {403, "无权导入"}}},
            {"POST",
             "/import/analyze",
             "分析导入文件",
             true,
             "@file*:file, @file_type:string(excel|csv)",
             {{200, "文件分析结果"}}},
            {"GET",
             "/import/<task_id>",
             "获取导入任务状态",
             true,
             "",
             {{200, "任务状态"}, {403, "无权查看"}}},
            {"POST",
             "/export",
             "导出数据",
             true,
             "table_id*:uuid, format:string(excel|csv|json)=excel, record_ids:array<uuid>, "
             "field_ids:array<uuid>",
             {{200, "导出文件"}, {403, "无权导出"}}},
            {"POST",
             "/export/excel",
             "导出为 Excel",
             true,
             export_body,
             {{200, "Excel 文件"}, {403, "无权导出"}}},
            {"POST",
             "/export/csv",
             "导出为 CSV",
             true,
             export_body,
             {{200, "CSV 文件"}, {403, "无权导出"}}},
            {"POST",
             "/export/json",
             "导出为 JSON",
             true,
             export_body,
             {{200, "JSON 文件"}, {403, "无权导出"}}},
            {"POST",
             "/import/excel/analyze",
             "分析 Excel 文件并建议字段",
             true,
             "@file*:file",
             {{200, "文件分析结果"}}},
            {"POST",
             "/import/excel/create-table",
             "从 Excel 文件创建表格",
             true,
             "base_id*:uuid, table_name*:string, description:string, file_key*:string, "
             "fields*:array<object>, import_data:boolean",
             {{201, "创建成功"}, {403, "无权创建"}, {500, "创建失败"}}},
        });
}

}  // namespace quorvel::imports
