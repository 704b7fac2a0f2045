#include "accounts/routes.h"
#include "app/application.h"
#include "links/routes.h"
#include "tables/records_routes.h"
#include "tables/routes.h"
#include "tables/views_routes.h"
#include "workflows/routes.h"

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
        // The link-field routes of the field group, kept with the link service.
        {"link_fields_bp", "/api", links::install_link_field_routes},
        {"records_bp", "/api", tables::install_records_routes},
        {"views_bp", "/api", tables::install_views_routes},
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
        {"workflows_bp", "/api", workflows::install_workflow_routes},
        {"lookup_bp", "/api", links::install_lookup_routes},
        group("geo_bp", "/api"),
        group("oauth_bp", "/api/oauth"),
        group("open_api_bp", "/api/open/v1"),
        group("plugins_bp", "/api"),
    };
}

}  // namespace quorvel::app
