// The schema as the database reports it (reflection), against the expected tables written out
// here: columns in order with type and nullability, named indexes with their columns and
// uniqueness, and unnamed unique constraints.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "db_fixture.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// "name type null": type is uuid, sN (text of at most N), text, int, bool, json, cjson (the
// portable JSON type), tz (time with zone), ts (time without zone) or e:pgtype:N (enumeration);
// null is ! (not null) or ? (nullable).
// Indexes: "name:col,col" or "u:name:col,col" (unique); "U:col,col" an unnamed unique constraint,
// "U:name:col,col" a named one (PostgreSQL reports it as an index of that name).
struct Expected {
    // Table name as the database lists it; it is also the key for reading the table's columns and
    // indexes back.
    std::string table;
    // The order counts, because the column test compares this list with the reported one position
    // by position.
    std::vector<std::string> columns;
    // The order of the entries does not count, but the order of the columns inside an entry does.
    // An empty list still says something: the table may then have no index whose name starts with
    // ix_ or uq_.
    std::vector<std::string> indexes;
};

// The one written-out copy of the data model, which the column, table and index tests all walk
// through. A schema change has to be made here as well: a new table fails the test for unknown
// tables, a new or moved column fails the column test, and a new ix_ index fails the index test.
const std::vector<Expected>& expected() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid in each test. The number in an enumeration entry is the length of its longest label
    // where the labels are listed further down: userrole has 15 because WORKSPACE_ADMIN has 15
    // characters.
    static const std::vector<Expected> e = {
        {"users",
         {"id uuid !", "email s255 !", "password_hash s255 !", "name s100 !", "avatar text ?",
          "role e:userrole:15 !", "status e:userstatus:9 !", "email_verified bool !",
          "verification_token s255 ?", "verification_token_expires tz ?", "reset_token s255 ?",
          "reset_token_expires tz ?", "must_change_password bool !", "password_changed_at tz ?",
          "last_login_at tz ?", "created_at tz !", "updated_at tz !"},
         {"u:ix_users_email:email", "ix_users_verification_token:verification_token",
          "ix_users_reset_token:reset_token"}},
        {"token_blocklist",
         {"id int !", "jti s36 !", "token_type s10 !", "user_id uuid !", "revoked_at tz !",
          "expires_at tz !"},
         {"ix_token_blocklist_jti:jti"}},
        {"bases",
         {"id uuid !", "name s100 !", "description s500 ?", "owner_id uuid !", "icon s50 ?",
          "color s7 ?", "is_personal bool !", "is_starred bool !", "created_at tz !",
          "updated_at tz !", "unfinished_by s64 ?"},
         {}},
        {"base_members",
         {"id uuid !", "base_id uuid !", "user_id uuid !", "role s20 !", "invited_by uuid ?",
          "joined_at tz !", "is_starred bool !"},
         {"U:uix_base_member:base_id,user_id"}},
        {"base_shares",
         {"id uuid !", "base_id uuid !", "share_token s64 !", "created_by uuid !",
          "permission e:sharepermission:4 !", "expires_at int ?", "access_count int !",
          "is_active bool !", "created_at tz !", "updated_at tz !", "last_accessed_at tz ?"},
         {"ix_base_shares_base_id:base_id", "u:ix_base_shares_share_token:share_token"}},
        {"tables",
         {"id uuid !", "base_id uuid !", "name s100 !", "description text ?", "order int !",
          "primary_field_id uuid ?", "created_at tz !", "updated_at tz !"},
         {"ix_tables_base_id:base_id"}},
        {"fields",
         {"id uuid !", "table_id uuid !", "name s100 !", "type s50 !", "description text ?",
          "order int !", "is_primary bool !", "is_required bool !", "options json ?",
          "config json ?", "created_at tz !", "updated_at tz !"},
         {"ix_fields_table_id:table_id"}},
        {"records",
         {"id uuid !", "table_id uuid !", "values json !", "is_deleted bool !", "created_by uuid ?",
          "updated_by uuid ?", "created_at tz !", "updated_at tz !"},
         {"ix_records_table_id:table_id", "ix_records_is_deleted:is_deleted",
          "ix_records_created_at:created_at", "ix_records_updated_at:updated_at",
          "ix_records_table_created:table_id,created_at",
          "ix_records_table_updated:table_id,updated_at",
          "ix_records_table_created_id:table_id,created_at,id"}},
        {"record_comments",
         {"id uuid !", "record_id uuid !", "user_id uuid !", "content text !", "parent_id uuid ?",
          "created_at tz !", "updated_at tz !"},
         {"ix_record_comments_record_id:record_id"}},
        {"record_history",
         {"id uuid !", "record_id uuid !", "table_id uuid !", "action s20 !", "changed_by uuid ?",
          "changed_at ts !", "changes json ?", "snapshot json ?"},
         {"ix_record_history_record_id:record_id", "ix_record_history_table_id:table_id",
          "ix_record_history_action:action", "ix_record_history_changed_at:changed_at",
          "ix_record_history_record_changed:record_id,changed_at",
          "ix_record_history_table_changed:table_id,changed_at"}},
        {"record_attachments",
         {"record_id uuid !", "field_id uuid !", "attachment_id text !"},
         {"ix_record_attachments_record_id:record_id", "ix_record_attachments_field_id:field_id"}},
        {"views",
         {"id uuid !",
          "table_id uuid !",
          "name s100 !",
          "type s20 !",
          "description text ?",
          "order int !",
          "is_default bool !",
          "is_public bool !",
          "filters json ?",
          "sort_config json ?",
          "group_config json ?",
          "field_visibility json ?",
          "hidden_fields json ?",
          "frozen_fields json ?",
          "row_height s20 !",
          "field_widths json ?",
          "parent_field_id uuid ?",
          "form_config json ?",
          "created_at tz !",
          "updated_at tz !"},
         {"ix_views_table_id:table_id", "ix_views_parent_field_id:parent_field_id",
          "ix_views_table_default:table_id,is_default"}},
        {"link_relations",
         {"id uuid !", "source_table_id uuid !", "target_table_id uuid !", "source_field_id uuid !",
          "target_field_id uuid ?", "relationship_type s20 !", "bidirectional bool !",
          "created_at tz !", "updated_at tz !"},
         {"ix_link_relations_source_table_id:source_table_id",
          "ix_link_relations_target_table_id:target_table_id",
          "ix_link_relations_source_field_id:source_field_id",
          "ix_link_relations_target_field_id:target_field_id",
          "ix_link_relation_source_table:source_table_id",
          "ix_link_relation_target_table:target_table_id",
          "ix_link_relation_source_field:source_field_id",
          "ix_link_relation_target_field:target_field_id",
          "ix_link_relation_tables:source_table_id,target_table_id"}},
        {"link_values",
         {"id uuid !", "link_relation_id uuid !", "source_record_id uuid !",
          "target_record_id uuid !", "created_at tz !"},
         {"ix_link_values_link_relation_id:link_relation_id",
          "ix_link_values_source_record_id:source_record_id",
          "ix_link_values_target_record_id:target_record_id",
          "ix_link_value_relation:link_relation_id", "ix_link_value_source_record:source_record_id",
          "ix_link_value_target_record:target_record_id",
          "ix_link_value_source_target:source_record_id,target_record_id",
          "ix_link_value_relation_source:link_relation_id,source_record_id",
          "ix_link_value_relation_target:link_relation_id,target_record_id"}},
        {"system_configs",
         {"id uuid !", "config_key s100 !", "config_value json !", "config_group s50 !",
          "description text ?", "created_at tz !", "updated_at tz !"},
         {"u:ix_system_configs_config_key:config_key",
          "ix_system_configs_config_group:config_group", "ix_config_group:config_group",
          "u:ix_config_key_group:config_key,config_group"}},
        {"operation_logs",
         {"id uuid !", "user_id uuid ?", "action s50 !", "entity_type s50 !", "entity_id uuid ?",
          "old_value text ?", "new_value text ?", "ip_address s45 !", "user_agent text ?",
          "created_at tz !"},
         {"ix_operation_logs_user_id:user_id", "ix_operation_logs_action:action",
          "ix_operation_logs_entity_type:entity_type", "ix_operation_logs_entity_id:entity_id",
          "ix_operation_logs_created_at:created_at", "ix_op_log_user:user_id",
          "ix_op_log_action:action", "ix_op_log_entity:entity_type,entity_id",
          "ix_op_log_time:created_at"}},
        {"operation_history",
         {"id int !", "user_id uuid ?", "resource_type s20 !", "resource_id s36 !",
          "base_id uuid ?", "operation_type s50 !", "detail json ?", "ip_address s45 ?",
          "user_agent text ?", "created_at tz !"},
         {"ix_operation_history_user_id:user_id",
          "ix_operation_history_resource_type:resource_type",
          "ix_operation_history_resource_id:resource_id", "ix_operation_history_base_id:base_id",
          "ix_operation_history_operation_type:operation_type",
          "ix_operation_history_created_at:created_at",
          "ix_op_history_resource:resource_type,resource_id", "ix_op_history_user:user_id",
          "ix_op_history_base:base_id", "ix_op_history_time:created_at",
          "ix_op_history_type:operation_type"}},
        {"oauth_apps",
         {"id uuid !", "app_name s100 !", "client_id s64 !", "client_secret_hash s255 !",
          "owner_id uuid !", "callback_url s512 ?", "allowed_bases cjson !", "scopes s255 !",
          "is_active bool !", "created_at tz !", "updated_at tz !"},
         {"U:client_id", "ix_oauth_apps_client_id:client_id", "ix_oauth_apps_owner_id:owner_id"}},
        {"api_app_tokens",
         {"id uuid !", "jti s36 !", "app_id uuid !", "scope s255 !", "expires_at tz !",
          "revoked bool !", "created_at tz !"},
         {"U:jti", "ix_api_app_tokens_app_id:app_id", "ix_api_app_tokens_jti:jti"}},
        {"api_app_audit_logs",
         {"id uuid !", "app_id uuid ?", "action s50 !", "detail text ?", "ip s64 ?",
          "created_at tz !"},
         {"ix_api_app_audit_logs_app_id:app_id", "ix_api_app_audit_logs_created_at:created_at"}},
        {"email_templates",
         {"id uuid !", "template_key s100 !", "name s200 !", "subject s500 !",
          "content_html text !", "content_text text ?", "description text ?", "is_default bool !",
          "created_at tz !", "updated_at tz !"},
         {"U:template_key", "ix_email_template_key:template_key"}},
        {"email_logs",
         {"id uuid !", "recipient_email s255 !", "recipient_name s100 ?", "template_key s100 !",
          "subject s500 !", "status e:emailstatus:8 !", "retry_count int !", "error_message text ?",
          "sent_at tz ?", "created_at tz !"},
         {"ix_email_log_recipient:recipient_email", "ix_email_log_template:template_key",
          "ix_email_log_status:status", "ix_email_log_created:created_at"}},
        {"notifications",
         {"id uuid !", "recipient_user_id uuid !", "recipient_email s255 ?", "title s500 !",
          "content text !", "content_text text ?", "template_key s100 ?", "source s50 !",
          "status e:notificationstatus:8 !", "is_read bool !", "read_at tz ?", "sent_at tz ?",
          "created_at tz !", "retry_count int !", "error_message text ?", "extra_metadata json ?"},
         {"ix_notifications_template_key:template_key",
          "ix_notifications_recipient_user_id:recipient_user_id", "ix_notifications_status:status",
          "ix_notifications_is_read:is_read", "ix_notifications_created_at:created_at",
          "ix_notifications_source:source"}},
        {"form_shares",
         {"id uuid !",
          "table_id uuid !",
          "share_token s64 !",
          "created_by uuid !",
          "is_active bool !",
          "allow_anonymous bool !",
          "require_captcha bool !",
          "expires_at int ?",
          "max_submissions int ?",
          "current_submissions int !",
          "allowed_fields text ?",
          "title s200 ?",
          "description text ?",
          "submit_button_text s50 ?",
          "success_message s500 ?",
          "theme s50 ?",
          "columns int !",
          "field_settings text ?",
          "created_at tz !",
          "updated_at tz !"},
         {"ix_form_shares_table_id:table_id", "u:ix_form_shares_share_token:share_token"}},
        {"form_submissions",
         {"id uuid !", "form_share_id uuid !", "record_id uuid ?", "submitter_ip s45 ?",
          "submitter_user_agent text ?", "submitter_info text ?", "submitted_at tz !"},
         {"ix_form_submissions_form_share_id:form_share_id",
          "ix_form_submissions_record_id:record_id",
          "ix_form_submissions_submitted_at:submitted_at"}},
        {"dashboards",
         {"id uuid !", "base_id uuid !", "user_id uuid ?", "name s100 !", "description text ?",
          "layout json ?", "widgets json ?", "is_public bool !", "is_default bool !",
          "created_at tz !", "updated_at tz !"},
         {"ix_dashboards_base_id:base_id"}},
        {"dashboard_widgets",
         {"id uuid !", "dashboard_id uuid !", "type s50 !", "title s100 ?", "config json ?",
          "position_x int !", "position_y int !", "width int !", "height int !", "order int !",
          "created_at tz !", "updated_at tz !"},
         {"ix_dashboard_widgets_dashboard_id:dashboard_id"}},
        {"dashboard_shares",
         {"id uuid !", "dashboard_id uuid !", "share_token s64 !", "title s200 ?",
          "description text ?", "access_code s10 ?", "access_code_hash s64 ?", "expires_at int ?",
          "max_access_count int ?",
          "current_access_count int !", "is_active bool !", "permission e:sharepermission:4 !",
          "created_at tz !", "updated_at tz !", "last_accessed_at ts ?", "created_by uuid ?"},
         {"ix_dashboard_shares_dashboard_id:dashboard_id",
          "u:ix_dashboard_shares_share_token:share_token"}},
        {"attachments",
         {"id uuid !", "record_id uuid ?", "field_id uuid ?", "filename s255 !",
          "original_name s255 !", "file_size int !", "mime_type s100 !", "storage_type s20 !",
          "storage_path text ?", "url text ?", "thumbnail_url text ?", "uploaded_by uuid ?",
          "created_at tz !"},
         {"ix_attachments_record_id:record_id", "ix_attachments_field_id:field_id"}},
        {"documents",
         {"id uuid !", "base_id uuid !", "name s200 !", "content text !", "content_format s20 !",
          "order int !", "is_pinned bool !", "created_by uuid ?", "updated_by uuid ?",
          "created_at tz !", "updated_at tz !"},
         {"ix_documents_base_id:base_id", "ix_documents_base_order:base_id,order"}},
        {"document_versions",
         {"id uuid !", "document_id uuid !", "name s200 !", "content text !",
          "content_format s20 !", "version_number int !", "change_summary s500 ?",
          "created_by uuid ?", "created_at tz !"},
         {"ix_document_versions_document_id:document_id",
          "ix_document_versions_version_number:document_id,version_number"}},
        {"workflows",
         {"id uuid !", "base_id uuid !", "table_id uuid ?", "name s200 !", "description text ?",
          "status e:workflowstatus:8 !", "current_version int !", "created_by uuid ?",
          "created_at tz !", "updated_at tz !", "is_deleted bool !"},
         {"ix_workflows_is_deleted:is_deleted", "ix_workflows_base_id:base_id",
          "ix_workflows_table_id:table_id", "ix_workflows_status:status",
          "ix_workflows_created_by:created_by"}},
        {"workflow_versions",
         {"id uuid !", "workflow_id uuid !", "version_number int !", "config_snapshot json !",
          "created_by uuid ?", "created_at tz !"},
         {"ix_workflow_versions_workflow_id:workflow_id",
          "ix_workflow_versions_version_number:workflow_id,version_number"}},
        {"workflow_nodes",
         {"id uuid !", "workflow_id uuid !", "node_type e:workflownodetype:15 !", "name s200 !",
          "config json !", "order int !", "next_nodes json !", "ui_layout json ?"},
         {"ix_workflow_nodes_workflow_id:workflow_id", "ix_workflow_nodes_type:node_type"}},
        {"workflow_triggers",
         {"id uuid !", "workflow_id uuid !", "trigger_type e:workflowtriggertype:19 !",
          "filter_config json !", "field_ids json !"},
         {"ix_workflow_triggers_workflow_id:workflow_id",
          "ix_workflow_triggers_type:trigger_type"}},
        {"workflow_instances",
         {"id uuid !", "workflow_id uuid !", "version_number int !", "trigger_type s50 !",
          "trigger_record_id uuid ?", "status e:workflowinstancestatus:9 !", "context json !",
          "started_at tz !", "completed_at tz ?", "runner_id uuid ?"},
         {"ix_workflow_instances_workflow_id:workflow_id", "ix_workflow_instances_status:status",
          "ix_workflow_instances_trigger_record:trigger_record_id",
          "ix_workflow_instances_started_at:started_at"}},
        {"server_processes",
         {"id uuid !", "host s255 !", "data_dir text !", "pid int !", "process_start s100 ?",
          "started_at tz !", "renewed_at tz !", "expires_at tz !"},
         {}},
        {"workflow_tasks",
         {"id uuid !", "instance_id uuid !", "node_id uuid ?", "assignee_id uuid ?",
          "status e:workflowtaskstatus:11 !", "comment text ?", "acted_at tz ?",
          "transferred_from_id uuid ?"},
         {"ix_workflow_tasks_instance_id:instance_id", "ix_workflow_tasks_assignee_id:assignee_id",
          "ix_workflow_tasks_status:status"}},
        {"workflow_execution_logs",
         {"id uuid !", "instance_id uuid !", "node_id s64 ?", "node_name s200 ?", "node_type s50 !",
          "status s50 !", "input_context json !", "output_result json !", "error_message text ?",
          "started_at tz !", "completed_at tz ?"},
         {"ix_workflow_execution_logs_instance_id:instance_id",
          "ix_workflow_execution_logs_status:status",
          "ix_workflow_execution_logs_started_at:started_at"}},
        {"workflow_record_time_triggers",
         {"id uuid !", "workflow_id uuid !", "record_id uuid !", "field_id uuid !",
          "triggered_at tz !"},
         {"ix_workflow_record_time_triggers_workflow_id:workflow_id",
          "ix_workflow_record_time_triggers_record_id:record_id",
          "U:uq_wf_rec_time_trigger:workflow_id,record_id,field_id"}},
        {"workflow_templates",
         {"id uuid !", "name s200 !", "description text ?", "category s100 ?",
          "config_snapshot json !", "is_system bool !", "created_by uuid ?", "created_at tz !",
          "updated_at tz !"},
         {"ix_workflow_templates_category:category", "ix_workflow_templates_is_system:is_system"}},
        {"webhook_configs",
         {"id uuid !", "base_id uuid !", "name s200 !", "url text !", "method e:webhookmethod:4 !",
          "headers json !", "body_template text ?", "secret text ?", "retry_policy json !",
          "is_active bool !", "created_by uuid ?", "created_at tz !"},
         {"ix_webhook_configs_base_id:base_id", "ix_webhook_configs_is_active:is_active",
          "ix_webhook_configs_created_by:created_by"}},
        {"webhook_delivery_logs",
         {"id uuid !", "webhook_config_id uuid ?", "instance_id uuid ?", "payload text ?",
          "status e:webhookdeliverystatus:7 !", "response_status int ?", "response_body text ?",
          "retry_count int !", "error_message text ?", "next_retry_at tz ?", "delivered_at tz ?",
          "created_at tz !"},
         {"ix_webhook_delivery_logs_config_id:webhook_config_id",
          "ix_webhook_delivery_logs_instance_id:instance_id",
          "ix_webhook_delivery_logs_status:status",
          "ix_webhook_delivery_logs_created_at:created_at"}},
        {"plugins",
         {"id s200 !", "name s100 !", "description text ?", "icon s500 ?", "type s20 !",
          "status s20 !", "current_version s50 !", "manifest json !", "engines_text s200 ?",
          "created_at tz !", "updated_at tz !"},
         {"ix_plugins_type:type", "ix_plugins_status:status"}},
        {"plugin_versions",
         {"id uuid !", "plugin_id s200 !", "version s50 !", "package_path s500 !", "checksum s64 !",
          "installed_at tz !"},
         {"ix_plugin_versions_plugin_id:plugin_id"}},
        {"plugin_configs",
         {"id uuid !", "plugin_id s200 !", "scope s20 !", "base_id uuid ?", "config_key s128 ?",
          "config json !", "updated_by uuid ?", "updated_at tz !"},
         {"ix_plugin_configs_plugin_id:plugin_id", "ix_plugin_configs_base_id:base_id",
          "ix_plugin_configs_scope:scope"}},
        {"plugin_installations",
         {"id uuid !", "plugin_id s200 !", "base_id uuid !", "enabled bool !",
          "installed_by uuid ?", "installed_at tz !"},
         {"ix_plugin_installations_plugin_id:plugin_id", "ix_plugin_installations_base_id:base_id",
          "u:uq_plugin_installation:plugin_id,base_id"}},
        {"plugin_run_logs",
         {"id uuid !", "plugin_id s200 !", "base_id uuid !", "status s20 !", "duration_ms int ?",
          "triggered_by uuid ?", "output text ?", "result json ?", "error_summary s500 ?",
          "traceback_text text ?", "created_at tz !"},
         {"ix_plugin_run_logs_plugin_id:plugin_id", "ix_plugin_run_logs_base_id:base_id",
          "ix_plugin_run_logs_created_at:created_at"}},
        {"collaboration_sessions",
         {"id uuid !", "base_id uuid !", "user_id uuid !", "socket_id s64 !",
          "current_table_id uuid ?", "current_view_id uuid ?", "current_view_type s20 ?",
          "locked_cells cjson ?", "joined_at tz !", "last_active_at tz !", "is_active bool !"},
         {"ix_collab_sessions_base_id:base_id", "ix_collab_sessions_user_id:user_id",
          "ix_collab_sessions_socket_id:socket_id", "ix_collab_sessions_is_active:is_active"}},
    };
    return e;
}

// Cuts at each separator without trimming or unescaping, so names in the expected tables must not
// contain a space, colon or comma themselves. An empty text gives no parts, an empty part in the
// middle is kept, and a separator at the very end adds nothing.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, sep)) out.push_back(part);
    return out;
}

// The type text each database reports for an expected type.
std::string physical(const std::string& type, bool pg) {
    // PostgreSQL has a type of its own for identifiers; the other database keeps them as text of
    // 36 characters, the length of a UUID written with its hyphens.
    if (type == "uuid") return pg ? "uuid" : "VARCHAR(36)";
    if (type == "text") return pg ? "text" : "TEXT";
    if (type == "int") return pg ? "integer" : "INTEGER";
    if (type == "bool") return pg ? "boolean" : "BOOLEAN";
    if (type == "json") return pg ? "json" : "JSON";
    // The portable JSON type differs from json only outside PostgreSQL, where it is reported as
    // TEXT instead of JSON. Swapping the two codes in a row would therefore go unnoticed in a
    // PostgreSQL run.
    if (type == "cjson") return pg ? "json" : "TEXT";
    // tz and ts both come back as DATETIME outside PostgreSQL, so only a PostgreSQL run can tell a
    // column with a time zone from one without.
    if (type == "tz") return pg ? "timestamp with time zone" : "DATETIME";
    if (type == "ts") return pg ? "timestamp without time zone" : "DATETIME";
    // Whatever still starts with s is taken as a length code: "s255" becomes "character
    // varying(255)" or "VARCHAR(255)". A new code starting with s has to be tested above this
    // line. The brackets around the choice are needed because + binds tighter than ?:, and without
    // them the PostgreSQL text would end after its opening bracket.
    if (type[0] == 's') return (pg ? "character varying(" : "VARCHAR(") + type.substr(1) + ")";
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (type.rfind("e:", 0) == 0) {
        // "e:userrole:15" splits into "e", "userrole" and "15", so the type name is part 1 and the
        // length part 2.
        auto parts = split(type, ':');
        // PostgreSQL reports the name of the enumerated type itself. Elsewhere the labels are
        // stored as plain text, and the column shows only the length: "VARCHAR(15)" for userrole.
        return pg ? parts[1] : "VARCHAR(" + parts[2] + ")";
    }
    // A mistyped code ends up here and keeps its text behind a question mark, so the failed
    // comparison shows which code was not understood.
    return "?" + type;
}

// Adds nothing to the fixture; it only groups these tests under a name of their own. Through it
// they use s() for the database calls and pg() to choose between PostgreSQL and SQLite
// expectations.
class SchemaTest : public CoreDb {};

// Turns both the reported and the expected columns into lines such as "name type !" and compares
// the two lists whole. A missing, extra, renamed, moved or retyped column thus fails the same
// check, and the output shows both lists next to each other.
TEST_F(SchemaTest, EveryTableHasItsColumnsWithTypeAndNullability) {
    auto tables = store::list_tables(s());
    std::set<std::string> have(tables.begin(), tables.end());
    for (const auto& t : expected()) {
        // Adds the table name to each failure reported in this round of the loop, since the
        // comparisons below do not name it themselves.
        SCOPED_TRACE(t.table);
        // A missing table ends the whole test here, so the tables after it in the list are not
        // compared in that run.
        ASSERT_TRUE(have.count(t.table)) << "missing table " << t.table;
        auto cols = store::list_columns(s(), t.table);
        std::vector<std::string> got, want;
        // The nullable flag is written with the same ? and ! signs as the expected rows, so the
        // two sides can be compared as plain text.
        for (const auto& c : cols)
            got.push_back(c.name + " " + c.type + " " + (c.nullable ? "?" : "!"));
        for (const auto& line : t.columns) {
            // "email s255 !" splits into name, type code and null sign. On PostgreSQL it is put
            // together again as "email character varying(255) !", otherwise as "email VARCHAR(255)
            // !".
            auto p = split(line, ' ');
            want.push_back(p[0] + " " + physical(p[1], pg()) + " " + p[2]);
        }
        EXPECT_EQ(got, want);
    }
}

// The opposite direction of the column test, which looks only for expected tables and would pass
// with extra ones present. Together the two tests require the same set of tables on both sides.
TEST_F(SchemaTest, NoTableBeyondTheDataModel) {
    std::set<std::string> known;
    for (const auto& t : expected()) known.insert(t.table);
    // A failed expectation does not stop the loop, so one run names all the tables that are not in
    // the model.
    for (const auto& t : store::list_tables(s()))
        EXPECT_TRUE(known.count(t)) << "unexpected table " << t;
}

// Works in two passes for each table. The first finds a reported index for each declared entry and
// notes its name; the second goes through the reported indexes and fails on one of our naming that
// the first pass did not note.
TEST_F(SchemaTest, IndexesAndUniquenessAsDeclared) {
    for (const auto& t : expected()) {
        SCOPED_TRACE(t.table);
        // Kept as a list next to the map below, because an unnamed constraint has to be searched
        // by its columns: the database chooses the name, and it cannot be looked up.
        auto reflected = store::list_indexes(s(), t.table);
        std::map<std::string, store::ReflectedIndex> by_name;
        for (const auto& ix : reflected) by_name[ix.name] = ix;
        // Names the declared entries account for; the second pass compares the reported indexes
        // with this set. Two indexes on the same column count separately, so link_relations lists
        // both ix_link_relations_source_table_id and ix_link_relation_source_table.
        std::set<std::string> named;
        for (const auto& spec : t.indexes) {
            // "u:ix_users_email:email" gives three parts and "ix_users_reset_token:reset_token"
            // gives two, so the first part is either a marker or already the index name.
            auto parts = split(spec, ':');
            // The capital letter matters: U is a unique constraint, which may have no usable name,
            // while a small u is a unique index that must be found under its name.
            if (parts[0] == "U") {
                // "U:uix_base_member:base_id,user_id" has three parts and so a name; "U:client_id"
                // has two and leaves the name empty. In both forms the last part holds the
                // columns.
                const std::string name = parts.size() == 3 ? parts[1] : "";
                auto cols = split(parts.back(), ',');
                bool found = false;
                // Uniqueness and the exact column order must match. The name is compared only on
                // PostgreSQL and only when one was given. The unique flag is what keeps the plain
                // index ix_oauth_apps_client_id from passing for the constraint on the same
                // client_id column.
                for (const auto& ix : reflected)
                    found = found || (ix.unique && ix.columns == cols &&
                                      (!pg() || name.empty() || ix.name == name));
                EXPECT_TRUE(found) << "no unique constraint on " << parts.back();
                // Needed for names such as uq_wf_rec_time_trigger: PostgreSQL reports that
                // constraint as an index of this name, and the second pass would otherwise call it
                // unexpected.
                if (!name.empty()) named.insert(name);
                // The code below reads the entry as a named index, where "U" itself would be taken
                // for the name, so constraints must leave the loop here.
                continue;
            }
            // With the marker, the name and columns are parts 1 and 2; without it they are parts 0
            // and 1.
            const bool unique = parts[0] == "u";
            const std::string name = unique ? parts[1] : parts[0];
            const auto cols = split(unique ? parts[2] : parts[1], ',');
            named.insert(name);
            auto it = by_name.find(name);
            // Has to stop the test, not merely note the failure, because the next lines read
            // through the iterator.
            ASSERT_NE(it, by_name.end()) << "missing index " << name;
            // Compared in order: an index on table_id,created_at serves different lookups from one
            // on created_at,table_id.
            EXPECT_EQ(it->second.columns, cols) << name;
            // Checked in both directions, so an index written without the u marker also fails when
            // the database reports it as unique.
            EXPECT_EQ(it->second.unique, unique) << name;
        }
        // Every index of our own naming is expected; the databases' own (primary keys, unnamed
        // constraints) are not ours to list.
        for (const auto& ix : reflected) {
            // Both searches look at position 0 only. uix_base_member therefore counts as neither,
            // although "ix_" occurs inside it, and the second pass leaves it alone.
            const bool ours = ix.name.rfind("ix_", 0) == 0 || ix.name.rfind("uq_", 0) == 0;
            if (ours) {
                EXPECT_TRUE(named.count(ix.name)) << "unexpected index " << ix.name;
            }
        }
    }
}

// Compares the labels as PostgreSQL stores them, including their spelling and order. The user,
// share and mail types use capitals while the workflow types use small letters, and a label in the
// wrong case would be refused as a value when a row is written.
TEST_F(SchemaTest, PostgresEnumTypesCarryTheStoredLabels) {
    // On SQLite these columns are plain text with a length, so there is no list of labels to read
    // back.
    if (!pg()) GTEST_SKIP() << "native enumerated types exist on PostgreSQL only";
    const std::map<std::string, std::vector<std::string>> want = {
        {"userrole", {"OWNER", "ADMIN", "WORKSPACE_ADMIN", "EDITOR", "COMMENTER", "VIEWER"}},
        {"userstatus", {"ACTIVE", "INACTIVE", "SUSPENDED", "DELETED"}},
        {"sharepermission", {"VIEW", "EDIT"}},
        {"emailstatus", {"PENDING", "SENT", "FAILED", "RETRYING"}},
        {"notificationstatus", {"PENDING", "SENT", "FAILED", "RETRYING"}},
        {"workflowstatus", {"draft", "active", "paused", "archived"}},
        {"workflowinstancestatus", {"running", "completed", "rejected", "cancelled", "error"}},
        {"workflowtaskstatus", {"pending", "approved", "rejected", "transferred", "expired"}},
        {"webhookmethod", {"GET", "POST", "PUT"}},
        {"webhookdeliverystatus", {"pending", "success", "failed"}},
    };
    for (const auto& [type, labels] : want) {
        // Labels are read by enumsortorder because that is the order PostgreSQL uses to compare
        // and sort values of the type; without it the rows could arrive in any order. A type that
        // does not exist gives no rows, and the empty list then fails against the expected labels.
        auto r = s().execute(
            "SELECT e.enumlabel FROM pg_enum e JOIN pg_type t ON t.oid = e.enumtypid WHERE "
            "t.typname = ? "
            "ORDER BY e.enumsortorder",
            {type});
        std::vector<std::string> got;
        for (const auto& row : r.rows) got.push_back(row.text("enumlabel"));
        EXPECT_EQ(got, labels) << type;
    }
}

// Checks a selection of foreign keys, each as table, column, referenced table and delete rule, and
// then some columns that must have none. Both databases report the rules in the same words, so one
// list serves for both.
TEST_F(SchemaTest, ForeignKeysCarryTheirDeleteRules) {
    // Read back from the database: SQLite through pragma_foreign_key_list, PostgreSQL through
    // the information schema.
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> want = {
        {"bases", "owner_id", "users", "CASCADE"},
        {"base_members", "invited_by", "users", "SET NULL"},
        {"tables", "primary_field_id", "fields", "SET NULL"},
        {"views", "parent_field_id", "fields", "SET NULL"},
        {"record_history", "table_id", "tables", "CASCADE"},
        {"link_values", "source_record_id", "records", "CASCADE"},
        {"record_comments", "parent_id", "record_comments", "CASCADE"},
        {"operation_history", "base_id", "bases", "SET NULL"},
        {"workflow_tasks", "transferred_from_id", "workflow_tasks", "SET NULL"},
        {"plugin_versions", "plugin_id", "plugins", "CASCADE"},
        {"notifications", "recipient_user_id", "users", "NO ACTION"},
    };
    // Returns the delete rule of the foreign key on one column and writes the referenced table to
    // target. Without a foreign key it returns "" and leaves target as it was, so callers pass a
    // fresh string each time. "" is not the same as "NO ACTION", which belongs to a key that
    // exists.
    auto rule_of = [&](const std::string& table, const std::string& column,
                       std::string* target) -> std::string {
        if (!pg()) {
            auto r = s().execute(
                "SELECT \"table\", \"from\", on_delete FROM pragma_foreign_key_list(?)", {table});
            for (const auto& row : r.rows)
                if (row.text("from") == column) {
                    *target = row.text("table");
                    return row.text("on_delete");
                }
            return "";
        }
        // Goes from the column to its constraint, from there to the delete rule and the unique
        // constraint it refers to, and from that one to the referenced table. Constraints that are
        // not foreign keys, such as a primary key on the column, drop out at the join with
        // referential_constraints.
        auto r = s().execute(
            "SELECT ccu.table_name AS target, rc.delete_rule FROM "
            "information_schema.key_column_usage kcu "
            "JOIN information_schema.referential_constraints rc ON rc.constraint_name = "
            "kcu.constraint_name "
            "AND rc.constraint_schema = kcu.constraint_schema "
            "JOIN information_schema.constraint_column_usage ccu ON ccu.constraint_name = "
            "rc.unique_constraint_name "
            "AND ccu.constraint_schema = rc.unique_constraint_schema "
            "WHERE kcu.table_schema = current_schema() AND kcu.table_name = ? AND kcu.column_name "
            "= ?",
            {table, column});
        // No row means that the column has no foreign key; this has to be settled before the first
        // row is read.
        if (r.empty()) return "";
        *target = r.front().text("target");
        return r.front().text("delete_rule");
    };
    for (const auto& [table, column, target, rule] : want) {
        std::string got_target;
        // The call must come before the comparison below, because it is what fills got_target.
        EXPECT_EQ(rule_of(table, column, &got_target), rule) << table << "." << column;
        // When no key was found got_target is still empty, so this fails along with the rule and
        // shows that the key is missing, not just its rule.
        EXPECT_EQ(got_target, target) << table << "." << column;
    }
    // The columns naming who acted carry no foreign key at all.
    for (const auto& [table, column] :
         std::vector<std::pair<std::string, std::string>>{{"records", "created_by"},
                                                          {"records", "updated_by"},
                                                          {"record_history", "changed_by"},
                                                          {"operation_history", "user_id"},
                                                          {"token_blocklist", "user_id"},
                                                          {"base_shares", "created_by"}}) {
        // Needed only for the call; the returned "" alone proves that no key exists. A key added
        // without a delete rule would give "NO ACTION" and fail.
        std::string got_target;
        EXPECT_EQ(rule_of(table, column, &got_target), "") << table << "." << column;
    }
}

// Creating the schema has to be repeatable on a database that already has its tables, without an
// error and without a change to the list of tables.
TEST_F(SchemaTest, CreatingTheSchemaTwiceChangesNothing) {
    // Taken before the second creation; the later comparison covers the names and their order.
    auto before = store::list_tables(s());
    store::create_all(s());
    EXPECT_EQ(store::list_tables(s()), before);
    // On a schema that was just created there must be nothing to repair, so the result has to be
    // 0. Another result would mean that creation and repair disagree about the columns.
    EXPECT_EQ(store::repair_schema_columns(s()), 0);
}

}  // namespace
