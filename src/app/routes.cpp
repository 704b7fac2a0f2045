/*
 * Lists the route groups of the whole server as data. Each entry pairs a name and a URL prefix
 * with a subsystem's install function, which is only named here and not called, so building the
 * list installs nothing. The subsystems keep their own paths and handlers, and this list is where
 * their prefixes are chosen. Many entries share the prefix "/api", so it is the name, not the
 * prefix, that tells them apart.
 */
#include "accounts/routes.h"
#include "app/application.h"
#include "files/route_groups.h"
#include "imports/routes.h"
#include "links/route_groups.h"
#include "mail/routes.h"
#include "open_api/open_api_routes.h"
#include "plugins/routes.h"
#include "realtime/routes.h"
#include "sharing/route_groups.h"
#include "table_routes/records_routes.h"
#include "table_routes/route_groups.h"
#include "table_routes/views_routes.h"
#include "workflows/approval_routes.h"
#include "workflows/routes.h"
#include "workflows/templates.h"
#include "workflows/webhook_routes.h"

namespace quorvel::app {

// Builds a new vector on each call, so a caller may reorder or filter its copy without touching
// another's. A new group needs the header that declares its install function and one entry here.
std::vector<web::RouteGroup> route_groups() {
    // Some prefixes lie inside others: a path under "/api/admin/email" also falls under
    // "/api/admin" and "/api". When adding a path to a broad group, check that it does not spell
    // out one that a narrower group already answers.
    return {
        {"auth_bp", "/api/auth", accounts::install_auth_routes},
        {"auth_captcha_bp", "/api", accounts::install_auth_captcha_routes},
        {"bases_bp", "/api/bases", table_routes::install_bases_routes},
        {"tables_bp", "/api", table_routes::install_tables_routes},
        {"fields_bp", "/api", table_routes::install_fields_routes},
        // The link-field routes of the field group, kept with the link service.
        {"link_fields_bp", "/api", links::install_link_field_routes},
        {"records_bp", "/api", table_routes::install_records_routes},
        {"views_bp", "/api", table_routes::install_views_routes},
        {"dashboards_bp", "/api", sharing::install_dashboards_routes},
        {"dashboards_share_bp", "/api", sharing::install_dashboards_share_routes},
        {"attachments_bp", "/api/attachments", files::install_attachments_routes},
        {"import_export_bp", "/api", imports::install_import_export_routes},
        {"admin_bp", "/api/admin", accounts::install_admin_routes},
        {"email_bp", "/api/admin/email", mail::install_email_routes},
        {"notifications_bp", "/api", mail::install_notification_routes},
        {"shares_bp", "/api", sharing::install_shares_routes},
        {"form_shares_bp", "/api", sharing::install_form_shares_routes},
        {"realtime_bp", "/api", realtime::install_realtime_routes},
        {"users_bp", "/api", accounts::install_users_routes},
        {"documents_bp", "/api", files::install_documents_routes},
        {"document_versions_bp", "/api", files::install_document_versions_routes},
        {"approvals_bp", "/api", workflows::install_approval_routes},
        {"webhooks_bp", "/api", workflows::install_webhook_routes},
        {"workflow_templates_bp", "/api/workflow-templates",
         workflows::install_workflow_template_routes},
        {"workflows_bp", "/api", workflows::install_workflow_routes},
        {"lookup_bp", "/api", links::install_lookup_routes},
        {"geo_bp", "/api", files::install_geo_routes},
        {"oauth_bp", "/api/oauth", accounts::install_oauth_routes},
        {"open_api_bp", "/api/open/v1", open_api::install_open_api_routes},
        {"plugins_bp", "/api", plugins::install_plugin_routes},
    };
}

}  // namespace quorvel::app
