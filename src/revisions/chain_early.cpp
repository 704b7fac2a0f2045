// The revisions from the root up to the baseline. They run only on databases whose version
// table names one of them; each change is skipped when it is already made, because the tables
// that today's declarations create beside such a database may hold it already.
#include "revisions/chain.h"

namespace quorvel::revisions {

using store::ddl::table;

namespace {

// Parents are created before their children, because PostgreSQL refuses a foreign key to a table
// that does not exist yet: users, then bases, then tables, then fields and records, and
// attachments only after all it points to. Keep that order when editing. A table that is already
// there is left as it is, so a column added to a list here does not reach existing databases; it
// needs a revision of its own.
void root(Context& x) {
    x.create_table(table(
        "users", {"id uuid pk", "email s255 ! uq ix", "username s80 ! uq ix",
                  "password_hash s255 !", "nickname s80", "avatar_url s500", "role s20",
                  "status s20", "last_login_at ts", "created_at ts d=now", "updated_at ts d=now"}));
    // The cascades form a chain: deleting a user deletes the bases they own, each base takes its
    // tables, and each table takes its fields, records and views. Deleting one users row can
    // therefore empty a large part of the database.
    x.create_table(table("bases",
                         {"id uuid pk", "name s100 !", "description text", "icon s50", "color s7",
                          "owner_id uuid ! fk=users:CASCADE", "is_archived bool",
                          "created_at ts d=now", "updated_at ts d=now"},
                         {"idx_bases_owner:owner_id", "idx_bases_archived:is_archived"}));
    // The last list holds unique constraints, the one before it plain indexes. A user may belong
    // to many bases but only once to each, so a second row with the same base_id and user_id is
    // refused.
    x.create_table(table("base_members",
                         {"id uuid pk", "base_id uuid ! fk=bases:CASCADE",
                          "user_id uuid ! fk=users:CASCADE", "role s20", "joined_at ts d=now"},
                         {"idx_base_members_base:base_id", "idx_base_members_user:user_id"},
                         {"unique_base_member:base_id,user_id"}));
    x.create_table(
        table("tables",
              {"id uuid pk", "base_id uuid ! fk=bases:CASCADE", "name s100 !", "description text",
               "order int", "record_count int", "created_at ts d=now", "updated_at ts d=now"},
              {"idx_tables_base:base_id"}));
    // A field is a row here and not a column of records, which keeps the values of all fields in
    // its one values column. Adding a field thus needs no schema change, but is_required and
    // is_unique are only data: the database does not enforce them.
    x.create_table(table(
        "fields",
        {"id uuid pk", "table_id uuid ! fk=tables:CASCADE", "name s100 !", "type s50 !",
         "options jtext", "order int", "is_required bool", "is_unique bool", "is_system bool",
         "default_value text", "description text", "created_at ts d=now", "updated_at ts d=now"},
        {"idx_fields_table:table_id", "idx_fields_type:type"}));
    // values is an SQL keyword, so handwritten statements put it in double quotes. created_by and
    // updated_by name no delete action, unlike table_id. Both indexes declared here are dropped
    // again by record_storage near the head of the chain.
    x.create_table(table("records",
                         {"id uuid pk", "table_id uuid ! fk=tables:CASCADE", "values jtext",
                          "created_by uuid fk=users", "updated_by uuid fk=users",
                          "created_at ts d=now", "updated_at ts d=now"},
                         {"idx_records_table:table_id", "idx_records_created_by:created_by"}));
    // Filters, sorts, hidden fields and widths are stored as text inside the view's row. No
    // foreign key reaches into that text, so deleting a field does not change it.
    x.create_table(table("views",
                         {"id uuid pk", "table_id uuid ! fk=tables:CASCADE", "name s100 !",
                          "type s50", "description text", "config jtext", "filters jtext",
                          "sorts jtext", "hidden_fields jtext", "field_widths jtext", "order int",
                          "is_default bool", "created_at ts d=now", "updated_at ts d=now"},
                         {"idx_views_table:table_id"}));
    x.create_table(table("dashboards",
                         {"id uuid pk", "base_id uuid ! fk=bases:CASCADE", "name s100 !",
                          "description text", "layout s20", "widgets jtext", "is_default bool",
                          "created_at ts d=now", "updated_at ts d=now"},
                         {"idx_dashboards_base:base_id"}));
    // record_id and field_id are set to null on delete instead of cascading, so the row with its
    // storage_path survives its record and the stored file can still be found. size is a bigint
    // because a 32-bit int ends at 2147483647 bytes, just under 2 GiB.
    x.create_table(
        table("attachments",
              {"id uuid pk", "filename s255 !", "original_name s255 !", "mime_type s100 !",
               "size bigint !", "storage_path s500 !", "thumbnail_path s500",
               "uploader_id uuid fk=users", "record_id uuid fk=records:SETNULL",
               "field_id uuid fk=fields:SETNULL", "created_at ts d=now"},
              {"idx_attachments_record:record_id"}));
    // jti has room for 36 characters, the length of a UUID written with its four hyphens (32 + 4).
    // It is indexed but not declared unique, so the table accepts a second row for the same jti.
    x.create_table(
        table("token_blocklist",
              {"id uuid pk", "jti s36 ! ix", "token_type s10", "user_id uuid ! fk=users:CASCADE",
               "revoked_at ts d=now", "expires_at ts !"},
              {"idx_token_blocklist_jti:jti"}));
}

// A log entry outlives its user: user_id becomes null when the user is deleted. entity_id has no
// foreign key, since entity_type varies from row to row and a key can point to one table only.
void admin_console(Context& x) {
    x.create_table(
        table("operation_logs",
              {"id uuid pk", "user_id uuid fk=users:SETNULL ix", "action s50 ! ix",
               "entity_type s50 ! ix", "entity_id uuid ix", "old_value text", "new_value text",
               "ip_address s45 !", "user_agent text", "created_at ts ! ix"},
              {"ix_op_log_entity:entity_type,entity_id", "ix_op_log_user:user_id",
               "ix_op_log_action:action", "ix_op_log_time:created_at"}));
    // config_key is unique by itself, not merely within its group: a key stored under one
    // config_group cannot be stored again under another, although the index over both columns
    // would allow it.
    x.create_table(table(
        "system_configs",
        {"id uuid pk", "config_key s100 ! uq ix", "config_value jtext !", "config_group s50 ! ix",
         "description text", "created_at ts ! d=now", "updated_at ts ! d=now"},
        {"u:ix_config_key_group:config_key,config_group", "ix_config_group:config_group"}));
    // The users table may already hold rows, and a required column can only be added to them with
    // a default: each existing user gets false. password_changed_at needs none because it may be
    // null, which is what existing users get.
    x.add_column("users", "must_change_password bool ! d=false");
    x.add_column("users", "password_changed_at ts");
}

// expires_at is an int here, while token_blocklist keeps its own as a ts, so the two cannot be
// compared directly. The created_at and updated_at columns are required but have no default, so
// each insert has to supply them.
void base_sharing(Context& x) {
    x.create_table(
        table("base_shares",
              {"id uuid pk", "base_id uuid ! fk=bases:CASCADE ix", "share_token s64 ! uq ix",
               "created_by uuid ! fk=users:CASCADE", "permission enum:sharepermission:VIEW,EDIT !",
               "expires_at int", "access_count int !", "is_active bool !", "created_at ts !",
               "updated_at ts !", "last_accessed_at ts"}));
    // These calls run whether or not the table was just created, so a base_shares table made
    // beside the chain gets the indexes too.
    x.create_index("base_shares", "ix_base_shares_base_id", {"base_id"});
    // The last argument makes this index unique: one token can lead to one share only.
    x.create_index("base_shares", "ix_base_shares_share_token", {"share_token"}, true);
    x.create_index("base_shares", "ix_base_shares_created_by", {"created_by"});
}

// target_field_id may be null, so a relation can exist without a field on the target side. When it
// is set, deleting that field removes the whole relation, just as deleting the source field or
// either table does.
void link_relations(Context& x) {
    x.create_table(table("link_relations",
                         {"id uuid pk", "source_table_id uuid ! fk=tables:CASCADE ix",
                          "target_table_id uuid ! fk=tables:CASCADE ix",
                          "source_field_id uuid ! fk=fields:CASCADE ix",
                          "target_field_id uuid fk=fields:CASCADE ix", "relationship_type s20 !",
                          "bidirectional bool !", "created_at ts ! d=now", "updated_at ts ! d=now"},
                         {"ix_link_relation_source_table:source_table_id",
                          "ix_link_relation_target_table:target_table_id",
                          "ix_link_relation_source_field:source_field_id",
                          "ix_link_relation_target_field:target_field_id",
                          "ix_link_relation_tables:source_table_id,target_table_id"}));
    // Each row joins one source record to one target record, and deleting either of them removes
    // the row but not the other record. The two-column indexes also serve searches by their first
    // column alone, not by their second alone.
    x.create_table(table(
        "link_values",
        {"id uuid pk", "link_relation_id uuid ! fk=link_relations:CASCADE ix",
         "source_record_id uuid ! fk=records:CASCADE ix",
         "target_record_id uuid ! fk=records:CASCADE ix", "created_at ts ! d=now"},
        {"ix_link_value_relation:link_relation_id", "ix_link_value_source_record:source_record_id",
         "ix_link_value_target_record:target_record_id",
         "ix_link_value_source_target:source_record_id,target_record_id",
         "ix_link_value_relation_source:link_relation_id,source_record_id",
         "ix_link_value_relation_target:link_relation_id,target_record_id"}));
}

void form_shares(Context& x) {
    // This has to be read before create_table runs, because afterwards the table exists in either
    // case and a fresh one could not be told from an old one.
    const bool created = !x.has_table("form_shares");
    x.create_table(
        table("form_shares",
              {"id uuid pk", "table_id uuid ! fk=tables:CASCADE", "share_token s64 ! uq",
               "created_by uuid ! fk=users:CASCADE", "is_active bool !", "allow_anonymous bool !",
               "require_captcha bool !", "expires_at int", "max_submissions int",
               "current_submissions int !", "allowed_fields text", "title s200", "description text",
               "submit_button_text s50", "success_message s500", "theme s50", "created_at ts !",
               "updated_at ts !"},
              {"ix_form_shares_table_id:table_id", "ix_form_shares_share_token:share_token",
               "ix_form_shares_created_by:created_by"}));
    // Only a table made just now gets the column comment; one that was there before keeps what it
    // has. SQLite has no COMMENT ON statement, hence the test for PostgreSQL. The text says that
    // the column holds a JSON list of field ids and that an empty one allows all fields.
    if (created && x.pg())
        x.exec(
            "COMMENT ON COLUMN form_shares.allowed_fields IS "
            "'JSON格式的字段ID列表，为空表示允许所有字段'");
    // This table has its own flag, since form_shares may exist without it or the other way round.
    // submitter_ip holds 45 characters, the longest text form of an IPv6 address: six groups with
    // their colons (30) and a dotted IPv4 tail (15).
    const bool submissions_created = !x.has_table("form_submissions");
    x.create_table(table("form_submissions",
                         {"id uuid pk", "form_share_id uuid ! fk=form_shares:CASCADE",
                          "record_id uuid fk=records:SETNULL", "submitter_ip s45",
                          "submitter_user_agent text", "submitter_info text", "submitted_at ts !"},
                         {"ix_form_submissions_form_share_id:form_share_id",
                          "ix_form_submissions_record_id:record_id",
                          "ix_form_submissions_submitted_at:submitted_at"}));
    // Both comments depend on the second flag, not on created: with form_shares already present
    // and form_submissions new, only these two are written.
    if (submissions_created && x.pg()) {
        x.exec("COMMENT ON COLUMN form_submissions.submitter_ip IS '支持 IPv6 地址'");
        x.exec(
            "COMMENT ON COLUMN form_submissions.submitter_info IS "
            "'JSON格式，包含邮箱、姓名等提交者信息'");
    }
}

void email_tables(Context& x) {
    x.create_table(table("email_templates",
                         {"id uuid pk", "template_key s100 ! uq", "name s200 !", "subject s500 !",
                          "content_html text !", "content_text text", "description text",
                          "is_default bool !", "created_at ts !", "updated_at ts !"},
                         {"ix_email_template_key:template_key"}));
    // template_key and subject are plain copies with no foreign key to email_templates, so a log
    // row stays readable after its template is changed or deleted. The status labels are upper
    // case here, unlike those of the workflow enums, and PostgreSQL compares enum labels with
    // regard to case.
    x.create_table(
        table("email_logs",
              {"id uuid pk", "recipient_email s255 !", "recipient_name s100", "template_key s100 !",
               "subject s500 !", "status enum:emailstatus:PENDING,SENT,FAILED,RETRYING !",
               "retry_count int !", "error_message text", "sent_at ts", "created_at ts !"},
              {"ix_email_log_recipient:recipient_email", "ix_email_log_status:status",
               "ix_email_log_template:template_key", "ix_email_log_created:created_at"}));
}

// None of the four columns is required, so they can be added to a filled users table without
// defaults, and existing users have null in each.
void user_verification(Context& x) {
    x.add_column("users", "verification_token s255");
    x.add_column("users", "verification_token_expires ts");
    x.add_column("users", "reset_token s255");
    x.add_column("users", "reset_token_expires ts");
    // The indexes come after the columns they cover, which must exist by then. Neither is declared
    // unique.
    x.create_index("users", "ix_users_verification_token", {"verification_token"});
    x.create_index("users", "ix_users_reset_token", {"reset_token"});
}

// base_id and user_id cascade, but current_table_id and current_view_id are bare ids without
// foreign keys. Deleting a table or view leaves them in the session row, so a reader must expect
// ids that no longer lead anywhere.
void collaboration(Context& x) {
    x.create_table(table(
        "collaboration_sessions",
        {"id uuid pk", "base_id uuid ! fk=bases:CASCADE", "user_id uuid ! fk=users:CASCADE",
         "socket_id s64 !", "current_table_id uuid", "current_view_id uuid",
         "current_view_type s20", "locked_cells text", "joined_at ts !", "last_active_at ts !",
         "is_active bool !"},
        {"ix_collab_sessions_base_id:base_id", "ix_collab_sessions_user_id:user_id",
         "ix_collab_sessions_socket_id:socket_id", "ix_collab_sessions_is_active:is_active"}));
}

// The index on base_id and order finds the documents of one base already sorted by position. order
// is a reserved word in SQL and has to be quoted in handwritten statements.
void documents(Context& x) {
    x.create_table(
        table("documents",
              {"id uuid pk", "base_id uuid ! fk=bases:CASCADE", "name s200 !", "content text !",
               "content_format s20 !", "order int !", "is_pinned bool !",
               "created_by uuid fk=users:SETNULL", "updated_by uuid fk=users:SETNULL",
               "created_at ts !", "updated_at ts !"},
              {"ix_documents_base_id:base_id", "ix_documents_base_order:base_id,order"}));
}

// A version holds its own copy of name, content and format, so it does not depend on what the
// document says later. The pair index is not unique, which leaves the numbering of versions to the
// code that writes them.
void document_versions(Context& x) {
    x.create_table(
        table("document_versions",
              {"id uuid pk", "document_id uuid ! fk=documents:CASCADE", "name s200 !",
               "content text !", "content_format s20 !", "version_number int !",
               "change_summary s500", "created_by uuid fk=users:SETNULL", "created_at ts !"},
              {"ix_document_versions_document_id:document_id",
               "ix_document_versions_version_number:document_id,version_number"}));
}

// The order follows the references: workflows before its versions, nodes, triggers and instances;
// instances and nodes before tasks and execution logs; webhook_configs and instances before the
// delivery logs. Times are declared tz here, where the revisions before this one use ts.
void workflow_tables(Context& x) {
    x.create_table(table("workflows",
                         {"id uuid pk", "base_id uuid ! fk=bases:CASCADE",
                          "table_id uuid fk=tables:CASCADE", "name s200 !", "description text",
                          "status enum:workflowstatus:draft,active,paused,archived !",
                          "current_version int !", "created_by uuid fk=users:SETNULL",
                          "created_at tz !", "updated_at tz !", "is_deleted bool !"},
                         {"ix_workflows_base_id:base_id", "ix_workflows_table_id:table_id",
                          "ix_workflows_status:status", "ix_workflows_created_by:created_by"}));
    // Deleting a workflow takes its versions with it, while deleting the user who made one only
    // clears created_by.
    x.create_table(
        table("workflow_versions",
              {"id uuid pk", "workflow_id uuid ! fk=workflows:CASCADE", "version_number int !",
               "config_snapshot json !", "created_by uuid fk=users:SETNULL", "created_at tz !"},
              {"ix_workflow_versions_workflow_id:workflow_id",
               "ix_workflow_versions_version_number:workflow_id,version_number"}));
    // next_nodes is JSON, so the links between nodes are not foreign keys: deleting a node leaves
    // its id in the nodes that name it. The enum has the first five node types; kNodeTypes in
    // chain_late.cpp shows the longer list that later revisions work with.
    x.create_table(
        table("workflow_nodes",
              {"id uuid pk", "workflow_id uuid ! fk=workflows:CASCADE",
               "node_type enum:workflownodetype:trigger,approval,action,condition,webhook !",
               "name s200 !", "config json !", "order int !", "next_nodes json !"},
              {"ix_workflow_nodes_workflow_id:workflow_id", "ix_workflow_nodes_type:node_type"}));
    // The trigger_type entry is written as two string literals that the language joins into one; a
    // comma after the first would turn it into two column entries. Leave its four labels as they
    // are: specified_time and record_time_reached come from revisions of their own, which also
    // reach databases where this type exists.
    x.create_table(
        table("workflow_triggers",
              {"id uuid pk", "workflow_id uuid ! fk=workflows:CASCADE",
               "trigger_type enum:workflowtriggertype:record_created,record_updated,field_changed,"
               "manual !",
               "filter_config json !", "field_ids json !"},
              {"ix_workflow_triggers_workflow_id:workflow_id",
               "ix_workflow_triggers_type:trigger_type"}));
    // trigger_type is plain text here and not the enum of workflow_triggers, so a new trigger type
    // needs no change to this table. version_number is likewise a bare number without a foreign
    // key to workflow_versions. completed_at stays null until it is written.
    x.create_table(table(
        "workflow_instances",
        {"id uuid pk", "workflow_id uuid ! fk=workflows:CASCADE", "version_number int !",
         "trigger_type s50 !", "trigger_record_id uuid fk=records:SETNULL",
         "status enum:workflowinstancestatus:running,completed,rejected,cancelled,error !",
         "context json !", "started_at tz !", "completed_at tz"},
        {"ix_workflow_instances_workflow_id:workflow_id", "ix_workflow_instances_status:status",
         "ix_workflow_instances_trigger_record:trigger_record_id",
         "ix_workflow_instances_started_at:started_at"}));
    // transferred_from_id points back into this same table, so a chain of transfers can be
    // followed row by row. If an earlier task is deleted, the link becomes null and the later task
    // remains.
    x.create_table(
        table("workflow_tasks",
              {"id uuid pk", "instance_id uuid ! fk=workflow_instances:CASCADE",
               "node_id uuid fk=workflow_nodes:SETNULL", "assignee_id uuid fk=users:SETNULL",
               "status enum:workflowtaskstatus:pending,approved,rejected,transferred,expired !",
               "comment text", "acted_at tz", "transferred_from_id uuid fk=workflow_tasks:SETNULL"},
              {"ix_workflow_tasks_instance_id:instance_id",
               "ix_workflow_tasks_assignee_id:assignee_id", "ix_workflow_tasks_status:status"}));
    // node_type is stored beside node_id because node_id becomes null when the node is deleted;
    // the entry then still tells what kind of node ran.
    x.create_table(table("workflow_execution_logs",
                         {"id uuid pk", "instance_id uuid ! fk=workflow_instances:CASCADE",
                          "node_id uuid fk=workflow_nodes:SETNULL", "node_type s50 !",
                          "status s50 !", "input_context json !", "output_result json !",
                          "error_message text", "started_at tz !", "completed_at tz"},
                         {"ix_workflow_execution_logs_instance_id:instance_id",
                          "ix_workflow_execution_logs_status:status",
                          "ix_workflow_execution_logs_started_at:started_at"}));
    x.create_table(
        table("webhook_configs",
              {"id uuid pk", "base_id uuid ! fk=bases:CASCADE", "name s200 !", "url text !",
               "method enum:webhookmethod:GET,POST,PUT !", "headers json !", "body_template text",
               "secret text", "retry_policy json !", "is_active bool !",
               "created_by uuid fk=users:SETNULL", "created_at tz !"},
              {"ix_webhook_configs_base_id:base_id", "ix_webhook_configs_is_active:is_active",
               "ix_webhook_configs_created_by:created_by"}));
    // The two parents behave differently: deleting a webhook configuration deletes its delivery
    // logs, while deleting a workflow instance only clears instance_id and keeps them.
    x.create_table(
        table("webhook_delivery_logs",
              {"id uuid pk", "webhook_config_id uuid ! fk=webhook_configs:CASCADE",
               "instance_id uuid fk=workflow_instances:SETNULL", "payload text",
               "status enum:webhookdeliverystatus:pending,success,failed !", "response_status int",
               "response_body text", "retry_count int !", "error_message text", "next_retry_at tz",
               "delivered_at tz", "created_at tz !"},
              {"ix_webhook_delivery_logs_config_id:webhook_config_id",
               "ix_webhook_delivery_logs_instance_id:instance_id",
               "ix_webhook_delivery_logs_status:status",
               "ix_webhook_delivery_logs_created_at:created_at"}));
    // A template has no key to a base or a workflow. It carries its whole configuration in
    // config_snapshot, so it survives the deletion of either.
    x.create_table(table(
        "workflow_templates",
        {"id uuid pk", "name s200 !", "description text", "category s100", "config_snapshot json !",
         "is_system bool !", "created_by uuid fk=users:SETNULL", "created_at tz !",
         "updated_at tz !"},
        {"ix_workflow_templates_category:category", "ix_workflow_templates_is_system:is_system"}));
}

void dashboard_share_titles(Context& x) {
    // Only a table made beside the chain can be here; without it there is nothing to change.
    if (!x.has_table("dashboard_shares")) return;
    // Both columns may be null, so shares that already exist need no value for them.
    x.add_column("dashboard_shares", "title s200");
    x.add_column("dashboard_shares", "description text");
}

// The unique constraint allows one row for each workflow, record and field, so a second insert for
// the same three is refused, even with another triggered_at. The empty braces stand for the index
// list; without them the constraint would be taken as an index. field_id has no foreign key, so
// deleting a field leaves its rows.
void record_time_triggers(Context& x) {
    x.create_table(
        table("workflow_record_time_triggers",
              {"id uuid pk", "workflow_id uuid ! fk=workflows:CASCADE ix",
               "record_id uuid ! fk=records:CASCADE ix", "field_id uuid !", "triggered_at tz !"},
              {}, {"uq_wf_rec_time_trigger:workflow_id,record_id,field_id"}));
}

}  // namespace

// Each entry gives its id, the id it follows, a name and the function that makes the change. The
// second id must equal the first id of the entry before; only the root has it empty. The version
// table of a database stores these ids, so a published one must not change. The whole string
// counts: 20250405_0002 and 20250406_0002 share their ending but are different revisions.
void add_early_revisions(std::vector<Revision>& out) {
    out.push_back({"20250403_0001", "", "initial_migration", root});
    // root already gives dashboards an is_default column, so after it this addition is skipped. It
    // takes effect only on a dashboards table without the column, where existing rows get false.
    out.push_back({"20250405_0002", "20250403_0001", "add_dashboard_is_default",
                   [](Context& x) { x.add_column("dashboards", "is_default bool ! d=false"); }});
    out.push_back({"20250406_0002", "20250405_0002", "add_admin_management_models", admin_console});
    out.push_back({"20250406_0003", "20250406_0002", "add_base_sharing", base_sharing});
    out.push_back({"20250409_0004", "20250406_0003", "add_link_relations", link_relations});
    out.push_back({"20250412_0005", "20250409_0004", "add_form_share_tables", form_shares});
    out.push_back({"20250414_0006", "20250412_0005", "add_email_tables", email_tables});
    out.push_back(
        {"20250414_0007", "20250414_0006", "add_user_email_verification", user_verification});
    out.push_back({"20250416_0008", "20250414_0007", "add_collaboration_sessions", collaboration});
    out.push_back({"20250518_0009", "20250416_0008", "add_documents", documents});
    out.push_back({"20250518_0010", "20250518_0009", "add_document_versions", document_versions});
    out.push_back({"20250625_0011", "20250518_0010", "add_workflow_tables", workflow_tables});
    // The label goes into the existing enum type, so no row or column of workflow_triggers
    // changes. On PostgreSQL a label added inside a transaction cannot be used before the commit,
    // so a revision should not also write rows with it.
    out.push_back({"20250629_0012", "20250625_0011", "add_specified_time_trigger_type",
                   [](Context& x) { x.add_enum_label("workflowtriggertype", "specified_time"); }});
    out.push_back({"20250705_0013", "20250629_0012", "add_workflow_node_ui_layout",
                   [](Context& x) { x.add_column("workflow_nodes", "ui_layout json"); }});
    out.push_back({"20260718_0014", "20250705_0013", "add_title_description_to_dashboard_share",
                   dashboard_share_titles});
    out.push_back(
        {"20260718_0015", "20260718_0014", "add_record_time_reached_trigger_type",
         [](Context& x) { x.add_enum_label("workflowtriggertype", "record_time_reached"); }});
    // This is the last entry here, so a revision placed after it has to name 20260718_0016 as the
    // one it follows.
    out.push_back({"20260718_0016", "20260718_0015", "add_workflow_record_time_triggers_table",
                   record_time_triggers});
}

}  // namespace quorvel::revisions
