// The revisions after the workflow data rewrite, up to the head. Every upgraded database runs
// them, also those whose tables came from the declarations of an earlier release, so each
// change is skipped when it is already made.
#include "revisions/chain.h"
#include "store/record_upkeep.h"
#include "store/schema.h"

namespace quorvel::revisions {

using store::ddl::quote;
using store::ddl::table;

namespace {

// The list is what script_node_type declares, with script already in it. notify_node_type adds its
// own label to a copy, so a new node type should be handled in the same way and not be written
// into this list.
const std::vector<std::string> kNodeTypes = {
    "trigger",    "approval",      "condition",     "webhook",         "loop",   "find_records",
    "send_email", "update_record", "create_record", "trigger_webhook", "action", "script"};

// SQLite: workflow_nodes declared again with node_type as the enum of these labels (text as
// long as the longest label), values untouched.
void redeclare_node_types(Context& x, const std::vector<std::string>& labels) {
    // With kNodeTypes the longest label is trigger_webhook, 15 characters, so the column becomes
    // VARCHAR(15). Adding notify, with 6, leaves it at 15. The counter is a std::size_t because
    // std::max needs both arguments to have the same type.
    std::size_t longest = 0;
    for (const auto& l : labels) longest = std::max(longest, l.size());
    // SQLite cannot change the type of a column in place, so the table is rebuilt from an edited
    // declaration. The callback touches only the type and nullability of node_type.
    x.rebuild("workflow_nodes", [&](store::ddl::LiveTable& t) {
        auto* c = t.column("node_type");
        c->type = "VARCHAR(" + std::to_string(longest) + ")";
        c->nullable = false;
    });
}

void script_node_type(Context& x) {
    // On PostgreSQL the labels belong to the type workflownodetype, so adding one is enough. The
    // return matters: going on would redeclare the enum column as text.
    if (x.pg()) {
        x.add_enum_label("workflownodetype", "script");
        return;
    }
    redeclare_node_types(x, kNodeTypes);
}

void view_parent_field(Context& x) {
    // The foreign key is given an explicit name. Deleting the parent field clears the column and
    // keeps the view, and existing views start with null.
    x.add_column("views",
                 "parent_field_id guuid fk=fields:SETNULL fkn=fk_views_parent_field_id_fields ix");
}

// recipient_user_id is the one reference to users in this file without a delete action; the others
// cascade or become null. notificationstatus has the same four labels as emailstatus but is a
// separate type, so a label added to one does not appear in the other.
void notifications(Context& x) {
    x.create_table(
        table("notifications",
              {"id uuid pk", "recipient_user_id uuid ! fk=users", "recipient_email s255",
               "title s500 !", "content text !", "content_text text", "template_key s100",
               "source s50 !", "status enum:notificationstatus:PENDING,SENT,FAILED,RETRYING !",
               "is_read bool !", "read_at ts", "sent_at ts", "created_at ts !", "retry_count int !",
               "error_message text", "extra_metadata json"},
              {"ix_notifications_recipient_user_id:recipient_user_id",
               "ix_notifications_status:status", "ix_notifications_is_read:is_read",
               "ix_notifications_created_at:created_at", "ix_notifications_source:source"}));
}

// roles and permission_rule_groups come first because the tables after them refer to one or both.
// Everything hangs on a base through them: deleting the base removes its roles and rule groups,
// and those take their rules, conditions and assignments along.
void permission_models(Context& x) {
    x.create_table(table("roles", {"id uuid pk", "base_id uuid ! fk=bases:CASCADE", "name s100 !",
                                   "description text", "is_system bool ! d=true", "created_at tz !",
                                   "updated_at tz !"}));
    x.create_table(table("permission_rule_groups",
                         {"id uuid pk", "name s100 !", "description text",
                          "base_id uuid ! fk=bases:CASCADE", "created_by uuid ! fk=users:CASCADE",
                          "status s20 ! d=active", "created_at tz !", "updated_at tz !"},
                         {"ix_permission_rule_groups_base_id:base_id"}));
    // rule_target_id has no foreign key, so deleting what it points to leaves the rule in place.
    x.create_table(table(
        "permission_rules",
        {"id uuid pk", "rule_group_id uuid ! fk=permission_rule_groups:CASCADE", "rule_type s50 !",
         "rule_target_id uuid !", "permission s20 !", "created_at tz !", "updated_at tz !"},
        {"ix_permission_rules_rule_group_id:rule_group_id"}));
    // field_id is required but table_id may be null, and neither is a foreign key. A condition
    // inserted without a logical_operator gets "and".
    x.create_table(table("data_permission_conditions",
                         {"id uuid pk", "rule_group_id uuid ! fk=permission_rule_groups:CASCADE",
                          "table_id uuid", "field_id uuid !", "operator s50 !", "value text",
                          "logical_operator s10 ! d=and", "created_at tz !", "updated_at tz !"},
                         {"ix_data_permission_conditions_rule_group_id:rule_group_id",
                          "ix_data_permission_conditions_table_id:table_id"}));
    // A row only connects a role with a rule group. Deleting either one removes the connection and
    // leaves the other side as it was; user_permission_groups works the same way for users.
    x.create_table(
        table("role_permission_groups",
              {"id uuid pk", "role_id uuid ! fk=roles:CASCADE",
               "rule_group_id uuid ! fk=permission_rule_groups:CASCADE", "created_at tz !"},
              {"ix_role_permission_groups_role_id:role_id",
               "ix_role_permission_groups_rule_group_id:rule_group_id"}));
    x.create_table(
        table("user_permission_groups",
              {"id uuid pk", "user_id uuid ! fk=users:CASCADE",
               "rule_group_id uuid ! fk=permission_rule_groups:CASCADE", "created_at tz !"},
              {"ix_user_permission_groups_user_id:user_id",
               "ix_user_permission_groups_rule_group_id:rule_group_id"}));
    x.create_table(table(
        "data_permission_table_configs",
        {"id uuid pk", "rule_group_id uuid ! fk=permission_rule_groups:CASCADE", "table_id uuid !",
         "mode s20 ! d=unrestricted", "created_at tz !", "updated_at tz !"},
        {"ix_data_permission_table_configs_rule_group_id:rule_group_id",
         "ix_data_permission_table_configs_table_id:table_id"}));
    // This has to follow the creation of roles above, which the new key refers to. Deleting a role
    // sets role_id to null, so members and shares are not lost with it.
    x.add_column("base_members",
                 "role_id uuid fk=roles:SETNULL fkn=fk_base_members_role_id_roles ix");
    x.add_column("base_shares",
                 "role_id uuid fk=roles:SETNULL fkn=fk_base_shares_role_id_roles ix");
    // The default fills the rows that already exist, so each share made before this revision gets
    // true.
    x.add_column("base_shares", "allow_anonymous bool ! d=true");
}

// Deleting an application deletes its tokens but keeps its audit entries, whose app_id becomes
// null. allowed_bases is text, so no foreign key covers the bases named in it and deleting a base
// does not change it.
void client_applications(Context& x) {
    x.create_table(
        table("oauth_apps",
              {"id uuid pk", "app_name s100 !", "client_id s64 ! uq", "client_secret_hash s255 !",
               "owner_id uuid ! fk=users:CASCADE", "callback_url s512", "allowed_bases jtext !",
               "scopes s255 !", "is_active bool !", "created_at tz !", "updated_at tz !"},
              {"ix_oauth_apps_client_id:client_id", "ix_oauth_apps_owner_id:owner_id"}));
    x.create_table(table("api_app_tokens",
                         {"id uuid pk", "jti s36 ! uq", "app_id uuid ! fk=oauth_apps:CASCADE",
                          "scope s255 !", "expires_at tz !", "revoked bool !", "created_at tz !"},
                         {"ix_api_app_tokens_app_id:app_id", "ix_api_app_tokens_jti:jti"}));
    x.create_table(table(
        "api_app_audit_logs",
        {"id uuid pk", "app_id uuid fk=oauth_apps:SETNULL", "action s50 !", "detail text", "ip s64",
         "created_at tz !"},
        {"ix_api_app_audit_logs_app_id:app_id", "ix_api_app_audit_logs_created_at:created_at"}));
}

// Plugins are keyed by a text id of up to 200 characters and not by a uuid. The plugin_id columns
// below are therefore s200 as well, and a new table that refers to plugins must use the same type.
void plugins(Context& x) {
    x.create_table(table("plugins",
                         {"id s200 pk", "name s100 !", "description text", "icon s500",
                          "type s20 !", "status s20 !", "current_version s50 !", "manifest jtext !",
                          "engines_text s200", "created_at tz !", "updated_at tz !"},
                         {"ix_plugins_type:type", "ix_plugins_status:status"}));
    x.create_table(table("plugin_versions",
                         {"id uuid pk", "plugin_id s200 ! fk=plugins:CASCADE", "version s50 !",
                          "package_path s500 !", "checksum s64 !", "installed_at tz !"},
                         {"ix_plugin_versions_plugin_id:plugin_id"}));
    // base_id may be null, so a configuration need not belong to a base. One that does is deleted
    // with it.
    x.create_table(table("plugin_configs",
                         {"id uuid pk", "plugin_id s200 ! fk=plugins:CASCADE", "scope s20 !",
                          "base_id uuid fk=bases:CASCADE", "config_key s128", "config jtext !",
                          "updated_by uuid fk=users:SETNULL", "updated_at tz !"},
                         {"ix_plugin_configs_plugin_id:plugin_id",
                          "ix_plugin_configs_base_id:base_id", "ix_plugin_configs_scope:scope"}));
    // The unique constraint allows one installation of a plugin in each base, so installing it
    // there again has to update the row, not insert another.
    x.create_table(table(
        "plugin_installations",
        {"id uuid pk", "plugin_id s200 ! fk=plugins:CASCADE", "base_id uuid ! fk=bases:CASCADE",
         "enabled bool !", "installed_by uuid fk=users:SETNULL", "installed_at tz !"},
        {"ix_plugin_installations_plugin_id:plugin_id", "ix_plugin_installations_base_id:base_id"},
        {"uq_plugin_installation:plugin_id,base_id"}));
    // A run refers to the plugin and the base, not to the installation. Deleting the installation
    // row therefore keeps the logs, while deleting the plugin or the base removes them.
    x.create_table(table(
        "plugin_run_logs",
        {"id uuid pk", "plugin_id s200 ! fk=plugins:CASCADE", "base_id uuid ! fk=bases:CASCADE",
         "status s20 !", "duration_ms int", "triggered_by uuid fk=users:SETNULL", "output text",
         "result jtext", "error_summary s500", "traceback_text text", "created_at tz !"},
        {"ix_plugin_run_logs_plugin_id:plugin_id", "ix_plugin_run_logs_base_id:base_id",
         "ix_plugin_run_logs_created_at:created_at"}));
}

void history_outlives_records(Context& x) {
    // The change is made on PostgreSQL only; on SQLite the function returns here and the table
    // keeps its declaration.
    if (!x.pg() || !x.has_table("record_history")) return;
    // The constraint is looked up by its table, target and column, because its name can differ
    // between databases. An empty result means there is no such key and nothing to drop. Once it
    // is gone, deleting a record no longer affects its history rows.
    const std::string name = x.foreign_key("record_history", "records", {"record_id"});
    if (!name.empty()) x.exec("ALTER TABLE record_history DROP CONSTRAINT " + quote(name));
}

void notify_node_type(Context& x) {
    if (x.pg()) {
        x.add_enum_label("workflownodetype", "notify");
        return;
    }
    if (!x.has_table("workflow_nodes")) return;
    // A copy is needed because kNodeTypes is const and has to keep describing the state of
    // script_node_type. It has 13 labels after the push.
    auto labels = kNodeTypes;
    labels.push_back("notify");
    redeclare_node_types(x, labels);
}

// The triggers that keep records' attachment ids, as today's program writes them (where the
// tables they join exist). 20261218_0001: they read a record's values only where its table has
// an attachment field.
void record_triggers(Context& x) {
    // If one of the three tables is absent, nothing happens and no error is raised. A database
    // upgraded from before 20261216_0001 can run these statements three times, from
    // record_storage, from the snapshot revision and from 20261218_0001, so they must work when
    // the triggers already exist.
    if (x.has_table("records") && x.has_table("fields") && x.has_table("record_attachments"))
        for (const auto& sql : store::record_upkeep_sql(x.dialect())) x.exec(sql);
}

// The first release's indexes of records that no query uses (each query of records names its
// table and is served by ix_records_table_created_id), the table history's index on
// (table_id, changed_at), and the attachment ids of records kept by triggers.
void record_storage(Context& x) {
    // Each index is looked for first, so a database that has only one of them, or neither, passes
    // without an error.
    for (const auto& name : {"idx_records_table", "idx_records_created_by"})
        if (x.has_table("records") && x.has_index("records", name))
            x.exec("DROP INDEX " + quote(name));
    if (!x.has_table("records") || !x.has_table("fields")) return;
    // table_id leads, so this index also answers what idx_records_table did. Within a table the
    // rows are sorted by creation time, and id settles the order of records created at the same
    // moment, as in a batch.
    x.create_index("records", "ix_records_table_created_id", {"table_id", "created_at", "id"});
    x.create_table(table("record_attachments",
                         {"record_id uuid ! ix", "field_id uuid ! ix", "attachment_id text !"}));
    if (!x.has_table("record_history")) return;  // made by the declarations before they run
    x.create_index("record_history", "ix_record_history_table_changed", {"table_id", "changed_at"});
    // The triggers see only writes made after they exist. The fill that follows therefore adds the
    // attachment ids of the records already stored.
    record_triggers(x);
    for (const auto& sql : store::record_attachments_fill_sql(x.dialect())) x.exec(sql);
}

// CREATE history entries hold the values stored at creation: those that an earlier batch
// creation left without a snapshot take their record's values (which the triggers of
// 20261216_0001 kept unchanged until then, or wrote in when the values changed or the record
// was deleted); the triggers are replaced by ones that no longer fill snapshots. Records and
// their history get every index their declarations give (whose columns they have).
void create_snapshots_and_record_indexes(Context& x) {
    // Only CREATE entries with a null snapshot are filled, so snapshots already stored are not
    // overwritten. PostgreSQL joins the two tables, while SQLite uses a subquery; in both, an
    // entry whose record is gone keeps its null.
    if (!x.has_table("records") || !x.has_table("record_history")) return;
    for (const char* name : {"records", "record_history"}) {
        const store::TableDef* def = store::registry().find(name);
        if (!def) continue;  // a runner used without the program's declarations
        for (const auto& ix : store::declared_indexes(*def)) {
            bool columns = true;
            // One missing column is enough to skip the index: with the second of three absent,
            // columns turns false there and stays false for the third. Creating it anyway would
            // fail and stop the upgrade.
            for (const auto& c : ix.columns) columns = columns && x.has_column(name, c);
            if (columns) x.create_index(name, ix.name, ix.columns, ix.unique);
        }
    }
    // A history table of a release before snapshots has none to fill (the column repair adds
    // the column after the upgrade).
    if (x.has_column("record_history", "snapshot"))
        x.exec(x.pg() ? "UPDATE record_history h SET snapshot = r.\"values\" FROM records r WHERE "
                        "r.id = h.record_id AND h.action = 'CREATE' AND h.snapshot IS NULL"
                      : "UPDATE record_history SET snapshot = (SELECT r.\"values\" FROM records r "
                        "WHERE r.id = record_history.record_id) WHERE action = 'CREATE' AND "
                        "snapshot IS NULL");
    // The triggers are replaced only after the fill, because until then the old ones preserve the
    // values that the fill reads. This runs also when there is no snapshot column.
    record_triggers(x);
}

}  // namespace

// The entries are added newest first, the reverse of add_early_revisions, so the order of the
// vector says nothing about the order of the chain; only the link from each id to the one it
// follows does. A new head names 20261218_0001 as its predecessor.
void add_late_revisions(std::vector<Revision>& out) {
    // This runs the same function that the two revisions before it call, so that databases already
    // past them also get the current triggers.
    out.push_back({"20261218_0001", "20261217_0001",
                   "record_attachment_triggers_of_attachment_tables", record_triggers});
    out.push_back({"20261217_0001", "20261216_0001", "record_create_snapshots_and_indexes",
                   create_snapshots_and_record_indexes});
    out.push_back(
        {"20261216_0001", "20260911_0001", "record_storage_and_attachment_index", record_storage});
    out.push_back({"20260911_0001", "20260909_0001", "add_notify_node_type", notify_node_type});
    out.push_back({"20260909_0001", "20260907_0001", "drop_record_history_record_fk",
                   history_outlives_records});
    out.push_back({"20260907_0001", "20260906_0001", "add_plugins", plugins});
    out.push_back({"20260906_0001", "20260818_0002", "add_field_settings_to_form_shares",
                   [](Context& x) { x.add_column("form_shares", "field_settings text"); }});
    // The column is required, so existing form shares need the default and get 1. field_settings,
    // which the next revision in the chain adds, may be null and needs none.
    out.push_back({"20260818_0002", "20260818_0001", "add_form_share_columns",
                   [](Context& x) { x.add_column("form_shares", "columns int ! d=1"); }});
    out.push_back({"20260818_0001", "20260807_0025", "oauth_apps", client_applications});
    out.push_back(
        {"20260807_0025", "20260806_0024", "add_advanced_permission_models", permission_models});
    out.push_back({"20260806_0024", "20260803_0023", "add_notifications_table", notifications});
    out.push_back(
        {"20260803_0023", "20260801_0022", "add_parent_field_id_to_views", view_parent_field});
    // The oldest entry here follows 20260727_163, so that revision must be in the vector too for
    // the chain to connect.
    out.push_back({"20260801_0022", "20260727_163", "add_script_node_type", script_node_type});
}

}  // namespace quorvel::revisions
