/*
 * Attaches human-readable descriptions to routes that are mounted elsewhere. Two tables hold one
 * row per endpoint: method, path, summary, a flag, the parameters packed into one string, and the
 * possible statuses with their texts. Each table goes to web::document_routes with the router, the
 * path prefix and a group name. Nothing here handles a request or checks an argument, so a change
 * to a handler's arguments or statuses has to be carried into its row by hand.
 */
#include "mail/route_docs.h"

#include "web/api_docs.h"

namespace quorvel::mail {

void document_email_routes(web::Router& router, const std::string& prefix) {
    const char* const admin_only = "需要管理员权限";
    // Arguments in the GET rows start with a question mark, the fields of the PUT row do not; a
    // default follows an equals sign and the accepted words stand in brackets. The /templates/list
    // row is the only one that lists no 403.
    web::document_routes(
        router, prefix, "Email",
        {
            {"GET", "/templates/list", "获取邮件模板简要列表", true, "", {{200, "模板列表"}}},
            {"GET",
             "/templates",
             "获取邮件模板列表",
             true,
             "?page:integer=1, ?per_page:integer=20, ?is_default:boolean",
             {{200, "模板列表（分页）"}, {403, admin_only}}},
            {"GET",
             "/templates/<template_key>",
             "获取邮件模板详情",
             true,
             "",
             {{200, "模板详情"}, {403, admin_only}}},
            {"PUT",
             "/templates/<template_key>",
             "更新邮件模板",
             true,
             "name:string, subject:string, content_html:string, content_text:string, "
             "description:string",
             {{200, "更新成功"}, {403, admin_only}}},
            {"POST",
             "/templates/<template_key>/reset",
             "重置邮件模板为默认内容",
             true,
             "",
             {{200, "已重置"}, {400, "该模板不支持重置"}, {403, admin_only}}},
            {"GET",
             "/logs",
             "获取邮件发送日志",
             true,
             "?page:integer=1, ?per_page:integer=20, "
             "?status:string(pending|sent|failed|retrying), ?template_key:string, "
             "?recipient_email:string, ?start_date:string, ?end_date:string",
             {{200, "发送日志（分页）"}, {400, "请求参数错误"}, {403, admin_only}}},
            {"GET", "/stats", "获取邮件发送统计", true, "", {{200, "统计数据"}, {403, admin_only}}},
            {"GET",
             "/queue/stats",
             "获取邮件队列统计",
             true,
             "",
             {{200, "队列统计"}, {403, admin_only}}},
            {"POST",
             "/queue/clear",
             "清空邮件队列统计",
             true,
             "",
             {{200, "已清空"}, {403, admin_only}}},
        });
}

// The rows name the same methods and path suffixes that install_notification_routes registers, so
// both functions need the same prefix, and a route added there needs a row here.
void document_notification_routes(web::Router& router, const std::string& prefix) {
    const char* const admin_only = "需要管理员权限";
    // The defaults 1 and 20 are the ones paging() falls back to, and the status words of the log
    // row are the four that admin_logs accepts. Rows on a single notification carry their own 403
    // texts, for the refusal of a foreign notification; the admin rows share one text.
    web::document_routes(
        router, prefix, "Notifications",
        {
            {"GET",
             "/notifications",
             "获取站内信列表",
             true,
             "?page:integer=1, ?per_page:integer=20, ?is_read:boolean, ?source:string, "
             "?status:string",
             {{200, "站内信列表（分页）"}}},
            {"GET", "/notifications/unread-count", "获取未读数量", true, "", {{200, "未读数量"}}},
            {"POST", "/notifications/read-all", "全部标记为已读", true, "", {{200, "已全部标记"}}},
            {"GET",
             "/notifications/<notification_id>",
             "获取站内信详情",
             true,
             "",
             {{200, "站内信详情"}, {403, "无权访问"}}},
            {"POST",
             "/notifications/<notification_id>/read",
             "标记为已读",
             true,
             "",
             {{200, "已标记"}, {403, "无权操作"}}},
            {"DELETE",
             "/notifications/<notification_id>",
             "删除站内信",
             true,
             "",
             {{200, "已删除"}, {403, "无权删除"}}},
            {"GET",
             "/admin/notifications/logs",
             "获取站内信发送日志",
             true,
             "?page:integer=1, ?per_page:integer=20, ?status:string(pending|sent|failed|retrying), "
             "?source:string, ?recipient_user_id:uuid, ?is_read:boolean, ?start_date:string, "
             "?end_date:string",
             {{200, "发送日志（分页）"}, {400, "请求参数错误"}, {403, admin_only}}},
            {"GET",
             "/admin/notifications/stats",
             "获取站内信统计",
             true,
             "",
             {{200, "统计数据"}, {403, admin_only}}},
            {"POST",
             "/admin/notifications/<notification_id>/retry",
             "重试发送站内信",
             true,
             "",
             {{200, "已重试"}, {400, "该通知不可重试"}, {403, admin_only}}},
        });
}

}  // namespace quorvel::mail
