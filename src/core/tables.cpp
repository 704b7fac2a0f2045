/*
 * Declares the core tables to the store's registry: their columns with defaults and constraints,
 * their indexes, and the child tables that hang on them. Each register function fills a TableDef
 * and moves it into the registry, and register_core_tables calls them so that referenced tables
 * come before those that point at them. Links between tables show up in two places, as fk on the
 * child's column and as cascades on the parent, and the two lists do not match one to one. Member
 * roles, user roles and user statuses also carry hooks that run when a value is read or written.
 */
#include "core/tables.h"

#include "core/bases.h"
#include "core/columns.h"
#include "core/users.h"
#include "store/schema.h"

namespace quorvel::core {

void register_feature_tables();  // feature_tables.cpp

namespace {

using namespace cols;

// Member roles: text of at most 20 characters holding the lower-case value; written in lower
// case and refused when it names no role, read back in any letter case.
// A stored member name that names no member makes the read of the row fail.
store::ColumnDef checked(store::ColumnDef c, void (*check)(const store::Value&)) {
    // `check` answers nothing, so throwing is its only way to refuse a value; one it accepts is
    // passed on unchanged. It is a plain function pointer, so the lambdas given to it cannot
    // capture anything. No write hook is set here.
    c.on_read = [check](const store::Value& v) {
        check(v);
        return v;
    };
    return c;
}

store::ColumnDef member_role_column() {
    // The column is plain text and not an enumeration like users.role, so these two hooks are what
    // ties it to the known roles. The default is already in the lower-case form that the write
    // hook produces.
    auto c = str("role", 20).not_null().def("editor");
    c.on_write = [](const store::Value& v) { return store::Value(member_role(v)); };
    c.on_read = [](const store::Value& v) { return store::Value(member_role(v)); };
    return c;
}
using store::CascadeDef;
using store::IndexDef;
using store::TableDef;
using store::UniqueDef;

// Columns that name who acted (creator, updater, history actor) carry no foreign key: the
// workflow system user's id and client-application ids land there and name no user row.

void register_users() {
    TableDef users{"users", {}, {}, {}, {}};
    // Role and status hold upper-case names ("EDITOR", "ACTIVE"), unlike base_members.role, which
    // holds lower-case text. A new name has to be added both to the list here and to what
    // user_role_value or user_status_value accepts; otherwise rows holding it could be stored and
    // then fail on every read.
    users.columns = {
        id(),
        str("email", 255).not_null().uniq().idx(),
        str("password_hash", 255).not_null(),
        str("name", 100).not_null(),
        text("avatar"),
        checked(enumeration("role", "userrole",
                            {"OWNER", "ADMIN", "WORKSPACE_ADMIN", "EDITOR", "COMMENTER", "VIEWER"})
                    .not_null()
                    .def("EDITOR"),
                [](const store::Value& v) { user_role_value(v); }),
        checked(enumeration("status", "userstatus", {"ACTIVE", "INACTIVE", "SUSPENDED", "DELETED"})
                    .not_null()
                    .def("ACTIVE"),
                [](const store::Value& v) { user_status_value(v); }),
        boolean("email_verified").not_null().def(false),
        str("verification_token", 255).idx(),
        time("verification_token_expires"),
        str("reset_token", 255).idx(),
        time("reset_token_expires"),
        boolean("must_change_password").not_null().def(false),
        time("password_changed_at"),
        time("last_login_at"),
        created_at(),
        updated_at(),
    };
    // Each entry pairs a child table with the column in it that holds this row's id. For
    // base_shares.created_by this is the only tie to users, since that column carries no foreign
    // key.
    users.cascades = {{"bases", "owner_id"},
                      {"base_members", "user_id"},
                      {"base_shares", "created_by"},
                      {"dashboards", "user_id"},
                      {"oauth_apps", "owner_id"}};
    // The definition is moved away here, so columns, indexes and cascades must be complete before
    // this call; later changes to the local variable would not reach the registry.
    store::registry().add(std::move(users));

    TableDef blocklist{"token_blocklist", {}, {}, {}, {}};
    // jti is indexed but not unique, so the same token may be listed more than once; a lookup
    // should ask whether a row exists and not expect exactly one. In api_app_tokens the jti is
    // unique.
    blocklist.columns = {
        integer("id").serial(),
        str("jti", 36).not_null().idx(),
        str("token_type", 10).not_null(),
        uuid("user_id").not_null(),  // also holds client-application ids
        time("revoked_at").not_null().now(),
        time("expires_at").not_null(),
    };
    store::registry().add(std::move(blocklist));
}

void register_bases() {
    TableDef bases{"bases", {}, {}, {}, {}};
    // The owner is held in owner_id, apart from the rows of base_members, so a check of who may
    // open a base has two places to look. The color column has room for "#" and six hex digits,
    // which the default fills exactly; a nine-character form with alpha does not fit.
    bases.columns = {
        id(),
        str("name", 100).not_null(),
        str("description", 500),
        uuid("owner_id").not_null().fk("users", "CASCADE"),
        str("icon", 50),
        str("color", 7).def("#6366F1"),
        boolean("is_personal").not_null().def(false),
        boolean("is_starred").not_null().def(false),
        created_at(),
        updated_at(),
        // The lease of the server process still writing the base (a copy being made, a base
        // being removed): such a base is seen by no one, and goes once that process is gone.
        str("unfinished_by", 64),
    };
    // The lists chain downwards: a base names its tables, a table names its records, and a record
    // names its comments. A new kind of row that belongs directly to a base is added to this list.
    bases.cascades = {{"base_members", "base_id"},
                      {"tables", "base_id"},
                      {"dashboards", "base_id"},
                      {"base_shares", "base_id"},
                      {"documents", "base_id"}};
    store::registry().add(std::move(bases));

    TableDef members{"base_members", {}, {}, {}, {}};
    // The two required references tie a membership to its base and its user, and it goes when
    // either is removed. invited_by is only a note: when the inviter is removed it becomes null
    // and the membership stays.
    members.columns = {
        id(),
        uuid("base_id").not_null().fk("bases", "CASCADE"),
        uuid("user_id").not_null().fk("users", "CASCADE"),
        member_role_column(),
        uuid("invited_by").fk("users", "SET NULL"),
        time("joined_at").not_null().now(),
        boolean("is_starred").not_null().def(false),
    };
    // A user holds one role in a base: a second row for the same pair is refused, so changing a
    // role means updating the row. The same user may still be a member of many bases.
    members.uniques = {UniqueDef{"uix_base_member", {"base_id", "user_id"}}};
    store::registry().add(std::move(members));

    TableDef shares{"base_shares", {}, {}, {}, {}};
    // expires_at is an integer that may be null, while last_accessed_at is a time column, so the
    // two cannot be compared as they stand. The token is unique across all bases, so it leads to
    // one share at most.
    shares.columns = {
        id(),
        uuid("base_id").not_null().fk("bases", "CASCADE").idx(),
        str("share_token", 64).not_null().uniq().idx(),
        uuid("created_by").not_null(),
        enumeration("permission", "sharepermission", {"VIEW", "EDIT"}).not_null().def("VIEW"),
        integer("expires_at"),
        integer("access_count").not_null().def(0),
        boolean("is_active").not_null().def(true),
        created_at(),
        updated_at(),
        time("last_accessed_at"),
    };
    store::registry().add(std::move(shares));
}

// The two tables point at each other: a field needs its table, and a table names its primary
// field. So primary_field_id may be null and uses fk_after, fields being registered second. Rows
// follow the same order: insert the table with no primary field, then the field, then set
// primary_field_id.
void register_tables_and_fields() {
    TableDef tables{"tables", {}, {}, {}, {}};
    // Removing the primary field sets primary_field_id to null and keeps the table; its records
    // are then titled with the placeholder of get_primary_value until another primary field is
    // set.
    tables.columns = {
        id(),
        uuid("base_id").not_null().fk("bases", "CASCADE").idx(),
        str("name", 100).not_null(),
        text("description"),
        integer("order").not_null().def(0),
        uuid("primary_field_id").fk_after("fields", "SET NULL"),
        created_at(),
        updated_at(),
    };
    tables.cascades = {{"fields", "table_id"},
                       {"records", "table_id"},
                       {"views", "table_id"},
                       {"form_shares", "table_id"}};
    store::registry().add(std::move(tables));

    TableDef fields{"fields", {}, {}, {}, {}};
    // The primary field is noted twice, by is_primary here and by tables.primary_field_id. Record
    // titles follow the table's column and do not look at is_primary, so a change of primary field
    // has to reach both.
    fields.columns = {
        id(),
        uuid("table_id").not_null().fk("tables", "CASCADE").idx(),
        str("name", 100).not_null(),
        str("type", 50).not_null(),
        text("description"),
        integer("order").not_null().def(0),
        boolean("is_primary").not_null().def(false),
        boolean("is_required").not_null().def(false),
        json("options").def(store::Value::object()),
        json("config").def(store::Value::object()),
        created_at(),
        updated_at(),
    };
    store::registry().add(std::move(fields));
}

void register_records() {
    TableDef records{"records", {}, {}, {}, {}};
    // All cell values of a record sit in one JSON object keyed by field id, so adding a field to a
    // table changes no column here. The keys carry no foreign key: the database does not drop a
    // removed field's values by itself. is_deleted marks a record while its row stays, so queries
    // for live records have to filter on it.
    records.columns = {
        id(),
        uuid("table_id").not_null().fk("tables", "CASCADE").idx(),
        json("values").not_null().def(store::Value::object()),
        boolean("is_deleted").not_null().def(false).idx(),
        uuid("created_by"),
        uuid("updated_by"),
        created_at().idx(),
        updated_at().idx(),
    };
    // The listing orders by "created_at DESC, id DESC" and cuts with OFFSET: with id in
    // ix_records_table_created_id the cut is made on that index alone, without reading the
    // skipped records' rows.
    records.indexes = {
        IndexDef{"ix_records_table_created", {"table_id", "created_at"}, false},
        IndexDef{"ix_records_table_updated", {"table_id", "updated_at"}, false},
        IndexDef{"ix_records_table_created_id", {"table_id", "created_at", "id"}, false}};
    records.cascades = {{"record_comments", "record_id"}};
    store::registry().add(std::move(records));

    TableDef comments{"record_comments", {}, {}, {}, {}};
    // Removing a user also removes the comments they wrote and, through parent_id, the replies
    // others gave to them.
    comments.columns = {
        id(),
        uuid("record_id").not_null().fk("records", "CASCADE").idx(),
        uuid("user_id").not_null().fk("users", "CASCADE"),
        text("content").not_null(),
        uuid("parent_id").fk("record_comments", "CASCADE"),
        created_at(),
        updated_at(),
    };
    // The table is its own child, so removal runs down a whole thread: with B a reply to A and C a
    // reply to B, removing A takes B, and removing B takes C.
    comments.cascades = {{"record_comments", "parent_id"}};
    store::registry().add(std::move(comments));

    TableDef history{"record_history", {}, {}, {}, {}};
    // record_id carries no foreign key, so the entries outlive the record's row and a deletion can
    // still be looked up. table_id does carry one: the history goes when its table is removed.
    // changed_at is declared without a time zone, unlike the other time columns in these tables.
    history.columns = {
        id(),
        uuid("record_id").not_null().idx(),
        uuid("table_id").not_null().fk("tables", "CASCADE").idx(),
        str("action", 20).not_null().idx(),
        uuid("changed_by"),
        time("changed_at").no_tz().not_null().now().idx(),
        json("changes"),
        json("snapshot"),
    };
    // The two histories read, a record's and a table's, each newest first, are served by
    // ix_record_history_record_changed and ix_record_history_table_changed.
    history.indexes = {
        IndexDef{"ix_record_history_record_changed", {"record_id", "changed_at"}, false},
        IndexDef{"ix_record_history_table_changed", {"table_id", "changed_at"}, false}};
    store::registry().add(std::move(history));

    // The attachment ids held by the records' attachment fields, kept by the database's own
    // triggers (store/record_upkeep.h).
    TableDef attachments{"record_attachments", {}, {}, {}, {}};
    // There is no id column: a row is only a pairing, one attachment id to a row, so a field
    // holding three attachments takes three rows with the same record_id and field_id. Without
    // foreign keys, nothing but the triggers removes rows that no longer apply.
    attachments.columns = {
        uuid("record_id").not_null().idx(),
        uuid("field_id").not_null().idx(),
        text("attachment_id").not_null(),
    };
    store::registry().add(std::move(attachments));
}

void register_views() {
    TableDef views{"views", {}, {}, {}, {}};
    // group_config starts as null; the other JSON columns start as an empty list or object. None
    // of the JSON columns refuses null, so readers have to cope with it. Field ids kept inside
    // them are not followed by foreign keys when a field is removed, whereas parent_field_id is
    // set to null and the view stays.
    views.columns = {
        id(),
        uuid("table_id").not_null().fk("tables", "CASCADE").idx(),
        str("name", 100).not_null(),
        str("type", 20).not_null().def("table"),
        text("description"),
        integer("order").not_null().def(0),
        boolean("is_default").not_null().def(false),
        boolean("is_public").not_null().def(false),
        json("filters").def(store::Value::array()),
        json("sort_config").def(store::Value::array()),
        json("group_config"),
        json("field_visibility").def(store::Value::object()),
        json("hidden_fields").def(store::Value::array()),
        json("frozen_fields").def(store::Value::array()),
        str("row_height", 20).not_null().def("medium"),
        json("field_widths").def(store::Value::object()),
        uuid("parent_field_id").fk("fields", "SET NULL").idx(),
        json("form_config").def(store::Value::object()),
        created_at(),
        updated_at(),
    };
    views.indexes = {IndexDef{"ix_views_table_default", {"table_id", "is_default"}, false}};
    store::registry().add(std::move(views));
}

void register_links() {
    TableDef relations{"link_relations", {}, {}, {}, {}};
    // A relation belongs to a field of the source table and points at a target table.
    // target_field_id may be null, for a relation with no field on the other side. Removing either
    // table, the source field or a target field that is set removes the relation, and its
    // link_values with it.
    relations.columns = {
        id(),
        uuid("source_table_id").not_null().fk("tables", "CASCADE").idx(),
        uuid("target_table_id").not_null().fk("tables", "CASCADE").idx(),
        uuid("source_field_id").not_null().fk("fields", "CASCADE").idx(),
        uuid("target_field_id").fk("fields", "CASCADE").idx(),
        str("relationship_type", 20).not_null().def("one_to_many"),
        boolean("bidirectional").not_null().def(false),
        created_at(),
        updated_at(),
    };
    relations.indexes = {
        IndexDef{"ix_link_relation_source_table", {"source_table_id"}, false},
        IndexDef{"ix_link_relation_target_table", {"target_table_id"}, false},
        IndexDef{"ix_link_relation_source_field", {"source_field_id"}, false},
        IndexDef{"ix_link_relation_target_field", {"target_field_id"}, false},
        IndexDef{"ix_link_relation_tables", {"source_table_id", "target_table_id"}, false}};
    relations.cascades = {{"link_values", "link_relation_id"}};
    store::registry().add(std::move(relations));

    TableDef values{"link_values", {}, {}, {}, {}};
    // One row is one link, with the two records in fixed roles: a link from A to B has A as source
    // and B as target. Finding all links of a record therefore means looking in both columns.
    // Removing either record takes the row away, which changes what the record at the other end is
    // linked to.
    values.columns = {
        id(),
        uuid("link_relation_id").not_null().fk("link_relations", "CASCADE").idx(),
        uuid("source_record_id").not_null().fk("records", "CASCADE").idx(),
        uuid("target_record_id").not_null().fk("records", "CASCADE").idx(),
        created_at(),
    };
    values.indexes = {
        IndexDef{"ix_link_value_relation", {"link_relation_id"}, false},
        IndexDef{"ix_link_value_source_record", {"source_record_id"}, false},
        IndexDef{"ix_link_value_target_record", {"target_record_id"}, false},
        IndexDef{"ix_link_value_source_target", {"source_record_id", "target_record_id"}, false},
        IndexDef{"ix_link_value_relation_source", {"link_relation_id", "source_record_id"}, false},
        IndexDef{"ix_link_value_relation_target", {"link_relation_id", "target_record_id"}, false}};
    store::registry().add(std::move(values));
}

void register_settings_and_audit() {
    TableDef configs{"system_configs", {}, {}, {}, {}};
    // config_key is unique by itself, whatever the group, which is what lets get_config and
    // set_config look a row up by key alone. The same key cannot be used in two groups.
    configs.columns = {
        id(),
        str("config_key", 100).not_null().uniq().idx(),
        json("config_value").not_null().def(store::Value::object()),
        str("config_group", 50).not_null().def("basic").idx(),
        text("description"),
        created_at(),
        updated_at(),
    };
    configs.indexes = {IndexDef{"ix_config_group", {"config_group"}, false},
                       IndexDef{"ix_config_key_group", {"config_key", "config_group"}, true}};
    store::registry().add(std::move(configs));

    TableDef logs{"operation_logs", {}, {}, {}, {}};
    // An entry outlives its user: user_id becomes null when the user is removed. old_value and
    // new_value are text columns holding the JSON that log_operation writes, so the database does
    // not check that they parse. entity_id takes only a UUID, unlike resource_id in
    // operation_history, which is text.
    logs.columns = {
        id(),
        uuid("user_id").fk("users", "SET NULL").idx(),
        str("action", 50).not_null().idx(),
        str("entity_type", 50).not_null().idx(),
        uuid("entity_id").idx(),
        text("old_value"),
        text("new_value"),
        str("ip_address", 45).not_null(),
        text("user_agent"),
        created_at().idx(),
    };
    logs.indexes = {IndexDef{"ix_op_log_user", {"user_id"}, false},
                    IndexDef{"ix_op_log_action", {"action"}, false},
                    IndexDef{"ix_op_log_entity", {"entity_type", "entity_id"}, false},
                    IndexDef{"ix_op_log_time", {"created_at"}, false}};
    store::registry().add(std::move(logs));

    TableDef history{"operation_history", {}, {}, {}, {}};
    // The serial id grows with each insert, and get_resource_history relies on that to order
    // entries of the same instant; a random id would break it. Removing a base sets base_id to
    // null and keeps the entry.
    history.columns = {
        integer("id").serial(),
        uuid("user_id").idx(),  // approval time-outs log the workflow system user here
        str("resource_type", 20).not_null().idx(),
        str("resource_id", 36).not_null().idx(),
        uuid("base_id").fk("bases", "SET NULL").idx(),
        str("operation_type", 50).not_null().idx(),
        json("detail"),
        str("ip_address", 45),
        text("user_agent"),
        created_at().idx(),
    };
    history.indexes = {IndexDef{"ix_op_history_resource", {"resource_type", "resource_id"}, false},
                       IndexDef{"ix_op_history_user", {"user_id"}, false},
                       IndexDef{"ix_op_history_base", {"base_id"}, false},
                       IndexDef{"ix_op_history_time", {"created_at"}, false},
                       IndexDef{"ix_op_history_type", {"operation_type"}, false}};
    store::registry().add(std::move(history));
}

void register_client_apps() {
    TableDef apps{"oauth_apps", {}, {}, {}, {}};
    // Only a hash of the client secret has a column, so the secret cannot be shown again from this
    // row. allowed_bases starts as an empty list and scopes as empty text, so a new application
    // names no base and no scope until they are set.
    apps.columns = {
        id(),
        str("app_name", 100).not_null(),
        str("client_id", 64).not_null().uniq(),
        str("client_secret_hash", 255).not_null(),
        uuid("owner_id").not_null().fk("users", "CASCADE"),
        str("callback_url", 512),
        compat_json("allowed_bases").not_null().def(store::Value::array()),
        str("scopes", 255).not_null().def(""),
        boolean("is_active").not_null().def(true),
        created_at(),
        updated_at(),
    };
    apps.indexes = {IndexDef{"ix_oauth_apps_client_id", {"client_id"}, false},
                    IndexDef{"ix_oauth_apps_owner_id", {"owner_id"}, false}};
    apps.cascades = {{"api_app_tokens", "app_id"}, {"api_app_audit_logs", "app_id"}};
    store::registry().add(std::move(apps));

    TableDef tokens{"api_app_tokens", {}, {}, {}, {}};
    // The unique jti leads from a presented token to one row at most. `revoked` starts as false
    // and is kept apart from expires_at, so a check for a usable token has to look at both.
    tokens.columns = {
        id(),
        str("jti", 36).not_null().uniq(),
        uuid("app_id").not_null().fk("oauth_apps", "CASCADE"),
        str("scope", 255).not_null().def(""),
        time("expires_at").not_null(),
        boolean("revoked").not_null().def(false),
        created_at(),
    };
    tokens.indexes = {IndexDef{"ix_api_app_tokens_app_id", {"app_id"}, false},
                      IndexDef{"ix_api_app_tokens_jti", {"jti"}, false}};
    store::registry().add(std::move(tokens));

    TableDef audit{"api_app_audit_logs", {}, {}, {}, {}};
    // app_id may be null, so code that reads the audit log must not expect an application behind
    // each entry.
    audit.columns = {
        id(),
        uuid("app_id").fk("oauth_apps", "SET NULL"),
        str("action", 50).not_null(),
        text("detail"),
        str("ip", 64),
        created_at(),
    };
    audit.indexes = {IndexDef{"ix_api_app_audit_logs_app_id", {"app_id"}, false},
                     IndexDef{"ix_api_app_audit_logs_created_at", {"created_at"}, false}};
    store::registry().add(std::move(audit));
}

}  // namespace

// Every plain fk in these functions names a table registered earlier or the table itself: users
// come before bases, bases before tables and fields, and those before records, views and links.
// Keep that order when adding a table; a reference to a later one needs fk_after, as
// tables.primary_field_id has. The feature tables come last, when all the core tables are already
// registered.
void register_core_tables() {
    register_users();
    register_bases();
    register_tables_and_fields();
    register_records();
    register_views();
    register_links();
    register_settings_and_audit();
    register_client_apps();
    register_feature_tables();
}

}  // namespace quorvel::core
