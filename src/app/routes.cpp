#include "accounts/routes.h"
#include "app/application.h"
#include "tables/records_routes.h"
#include "tables/routes.h"

namespace quorvel::app {

namespace {
// A group whose routes arrive with its subsystem.
web::RouteGroup group(const char* name, const char* prefix) {
    return {name, prefix, [](web::Router&, const std::string&) {}};
}
}  // namespace

std::vector<web::RouteGroup> route_groups() {
    return {
        {"auth_bp", "/api/auth", accounts::install_auth_routes},
        {"auth_captcha_bp", "/api", accounts::install_auth_captcha_routes},
        {"bases_bp", "/api/bases", tables::install_bases_routes},
        {"tables_bp", "/api", tables::install_tables_routes},
        {"fields_bp", "/api", tables::install_fields_routes},
        {"records_bp", "/api", tables::install_records_routes},
        group("views_bp", "/api"),
        group("dashboards_bp", "/api"),
        group("dashboards_share_bp", "/api"),
        group("attachments_bp", "/api/attachments"),
        group("import_export_bp", "/api"),
        group("admin_bp", "/api/admin"),
        group("email_bp", "/api/admin/email"),
        group("notifications_bp", "/api"),
        group("shares_bp", "/api"),
        group("form_shares_bp", "/api"),
        group("realtime_bp", "/api"),
        {"users_bp", "/api", accounts::install_users_routes},
        group("documents_bp", "/api"),
        group("document_versions_bp", "/api"),
        group("approvals_bp", "/api"),
        group("webhooks_bp", "/api"),
        group("workflow_templates_bp", "/api/workflow-templates"),
        group("workflows_bp", "/api"),
        group("lookup_bp", "/api"),
        group("geo_bp", "/api"),
        group("oauth_bp", "/api/oauth"),
        group("open_api_bp", "/api/open/v1"),
        group("plugins_bp", "/api"),
    };
}

}  // namespace quorvel::app
