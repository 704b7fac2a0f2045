// Table declarations of the feature entities (mail and notifications, forms and dashboards,
// files and documents, workflows and webhooks, plugins, collaboration sessions). Their services
// live in the feature folders; the tables are declared here so that every schema step sees
// the whole data model.
#include "core/columns.h"
#include "store/schema.h"

namespace quorvel::core {

namespace {

using namespace cols;
using store::IndexDef;
using store::TableDef;
using store::UniqueDef;
using store::Value;

// Takes the table by value and moves it into the registry. Callers pass std::move of a local, so
// columns, indexes, uniques and cascades have to be assigned before this call; a change made to
// the local afterwards would not reach the registry.
void add(TableDef t) {
    store::registry().add(std::move(t));
}

// The mail tables are tied to templates only by the text of template_key, with no foreign key. Log
// and notification rows therefore outlive the template they name, and a renamed key is not carried
// over to them.
void register_mail() {
    // The empty braces leave the other members of the definition empty. Those a table needs are
    // then assigned by name, and the rest stay empty, which is why many tables here set no uniques
    // or cascades.
    TableDef templates{"email_templates", {}, {}, {}, {}};
    templates.columns = {
        id(),
        str("template_key", 100).not_null().uniq(),
        str("name", 200).not_null(),
        str("subject", 500).not_null(),
        text("content_html").not_null(),
        text("content_text"),
        text("description"),
        boolean("is_default").not_null().def(false),
        created_at(),
        updated_at(),
    };
    templates.indexes = {IndexDef{"ix_email_template_key", {"template_key"}, false}};
    add(std::move(templates));

    // One list feeds two separate enumerated types, emailstatus and notificationstatus, so a label
    // added here changes both. Where the column is text, its length follows the longest label:
    // RETRYING gives 8 characters.
    const std::vector<std::string> mail_status = {"PENDING", "SENT", "FAILED", "RETRYING"};
    TableDef logs{"email_logs", {}, {}, {}, {}};
    // A row can be written before anything is sent: status starts as PENDING, retry_count at 0,
    // and sent_at and error_message may stay null. The subject is stored in the row itself, so
    // later edits of the template leave it as it was.
    logs.columns = {
        id(),
        str("recipient_email", 255).not_null(),
        str("recipient_name", 100),
        str("template_key", 100).not_null(),
        str("subject", 500).not_null(),
        enumeration("status", "emailstatus", mail_status).not_null().def("PENDING"),
        integer("retry_count").not_null().def(0),
        text("error_message"),
        time("sent_at"),
        created_at(),
    };
    logs.indexes = {IndexDef{"ix_email_log_recipient", {"recipient_email"}, false},
                    IndexDef{"ix_email_log_template", {"template_key"}, false},
                    IndexDef{"ix_email_log_status", {"status"}, false},
                    IndexDef{"ix_email_log_created", {"created_at"}, false}};
    add(std::move(logs));

    TableDef notes{"notifications", {}, {}, {}, {}};
    // The foreign key to users names no delete rule, unlike the other foreign keys declared in
    // these functions, so removal of a user follows the default of fk(). Delivery (status,
    // sent_at) and reading (is_read, read_at) are tracked apart, and a message can be marked read
    // whatever its delivery status.
    notes.columns = {
        id(),
        uuid("recipient_user_id").not_null().fk("users"),
        str("recipient_email", 255),
        str("title", 500).not_null(),
        text("content").not_null(),
        text("content_text"),
        str("template_key", 100).idx(),
        str("source", 50).not_null(),
        enumeration("status", "notificationstatus", mail_status).not_null().def("PENDING"),
        boolean("is_read").not_null().def(false),
        time("read_at"),
        time("sent_at"),
        created_at(),
        integer("retry_count").not_null().def(0),
        text("error_message"),
        json("extra_metadata"),
    };
    // template_key is absent from this list because idx() on the column already asks for its
    // index.
    notes.indexes = {IndexDef{"ix_notifications_recipient_user_id", {"recipient_user_id"}, false},
                     IndexDef{"ix_notifications_status", {"status"}, false},
                     IndexDef{"ix_notifications_is_read", {"is_read"}, false},
                     IndexDef{"ix_notifications_created_at", {"created_at"}, false},
                     IndexDef{"ix_notifications_source", {"source"}, false}};
    add(std::move(notes));
}

// Two families share one pattern: a parent with a unique share_token, an optional expiry and a use
// counter beside an optional maximum. Removal runs downwards through the CASCADE keys: deleting a
// row of tables removes its form_shares, and with them their form_submissions.
void register_sharing() {
    TableDef forms{"form_shares", {}, {}, {}, {}};
    // expires_at is an integer here, not a time column, so it must be compared with a number in
    // the same unit as the writer used. Null in expires_at or max_submissions means that no limit
    // is stored. allowed_fields and field_settings are plain text, which leaves any structure
    // inside them to the code that reads and writes them.
    forms.columns = {
        id(),
        uuid("table_id").not_null().fk("tables", "CASCADE").idx(),
        str("share_token", 64).not_null().uniq().idx(),
        uuid("created_by").not_null(),
        boolean("is_active").not_null().def(true),
        boolean("allow_anonymous").not_null().def(true),
        boolean("require_captcha").not_null().def(true),
        integer("expires_at"),
        integer("max_submissions"),
        integer("current_submissions").not_null().def(0),
        text("allowed_fields"),
        str("title", 200),
        text("description"),
        str("submit_button_text", 50).def("提交"),
        str("success_message", 500).def("提交成功，感谢您的参与！"),
        str("theme", 50).def("default"),
        integer("columns").not_null().def(1),
        text("field_settings"),
        created_at(),
        updated_at(),
    };
    // Each pair names a dependent table and its column that points back to this one. It has to
    // match the foreign key in that table's declaration, so a renamed column must be changed in
    // both places.
    forms.cascades = {{"form_submissions", "form_share_id"}};
    add(std::move(forms));

    TableDef submissions{"form_submissions", {}, {}, {}, {}};
    // record_id has to stay nullable because its delete rule is SET NULL: when the record goes,
    // the submission remains without it. The 45 characters of submitter_ip are enough for a full
    // IPv6 address, whose eight groups of four digits and seven colons take 39.
    submissions.columns = {
        id(),
        uuid("form_share_id").not_null().fk("form_shares", "CASCADE").idx(),
        uuid("record_id").fk("records", "SET NULL").idx(),
        str("submitter_ip", 45),
        text("submitter_user_agent"),
        text("submitter_info"),
        time("submitted_at").not_null().now().idx(),
    };
    add(std::move(submissions));

    TableDef dashboards{"dashboards", {}, {}, {}, {}};
    // A dashboard goes with its base but survives its user, whose deletion only clears user_id.
    // layout and widgets have defaults, an empty object and an empty array, yet are not marked
    // not_null, so readers have to allow for null as well.
    dashboards.columns = {
        id(),
        uuid("base_id").not_null().fk("bases", "CASCADE").idx(),
        uuid("user_id").fk("users", "SET NULL"),
        str("name", 100).not_null(),
        text("description"),
        json("layout").def(Value::object()),
        json("widgets").def(Value::array()),
        boolean("is_public").not_null().def(false),
        boolean("is_default").not_null().def(false),
        created_at(),
        updated_at(),
    };
    dashboards.cascades = {{"dashboard_shares", "dashboard_id"}};
    add(std::move(dashboards));

    TableDef widgets{"dashboard_widgets", {}, {}, {}, {}};
    // Widgets inserted without a placement all land at position 0,0 with width 6, height 4 and
    // order 0. Nothing in the table keeps them apart, so the writer has to supply distinct
    // positions where overlap matters.
    widgets.columns = {
        id(),
        uuid("dashboard_id").not_null().fk("dashboards", "CASCADE").idx(),
        str("type", 50).not_null(),
        str("title", 100),
        json("config").def(Value::object()),
        integer("position_x").not_null().def(0),
        integer("position_y").not_null().def(0),
        integer("width").not_null().def(6),
        integer("height").not_null().def(4),
        integer("order").not_null().def(0),
        created_at(),
        updated_at(),
    };
    add(std::move(widgets));

    TableDef shares{"dashboard_shares", {}, {}, {}, {}};
    // A dashboard can have several shares, since only share_token is unique. The permission starts
    // at VIEW, so EDIT has to be granted explicitly. last_accessed_at is the one time column here
    // marked no_tz(), and its values must not be mixed with zoned times without conversion.
    // created_by has no foreign key, so it keeps its value after the user is deleted.
    shares.columns = {
        id(),
        uuid("dashboard_id").not_null().fk("dashboards", "CASCADE").idx(),
        str("share_token", 64).not_null().uniq().idx(),
        str("title", 200),
        text("description"),
        str("access_code", 10),
        // Digest of the access code (keyed with the server's secret); the code itself is not kept.
        str("access_code_hash", 64),
        integer("expires_at"),
        integer("max_access_count"),
        integer("current_access_count").not_null().def(0),
        boolean("is_active").not_null().def(true),
        enumeration("permission", "sharepermission", {"VIEW", "EDIT"}).not_null().def("VIEW"),
        created_at(),
        updated_at(),
        time("last_accessed_at").no_tz(),
        uuid("created_by"),
    };
    add(std::move(shares));
}

void register_files() {
    TableDef attachments{"attachments", {}, {}, {}, {}};
    // record_id may be null, so an attachment can exist before it belongs to a record. Deleting
    // the record removes the row, while deleting the field only clears field_id. The cascade works
    // on rows alone and does not touch whatever storage_path points to.
    attachments.columns = {
        id(),
        uuid("record_id").fk("records", "CASCADE").idx(),
        uuid("field_id").fk("fields", "SET NULL").idx(),
        str("filename", 255).not_null(),
        str("original_name", 255).not_null(),
        integer("file_size").not_null().def(0),
        str("mime_type", 100).not_null().def("application/octet-stream"),
        str("storage_type", 20).not_null().def("local"),
        text("storage_path"),
        text("url"),
        text("thumbnail_url"),
        uuid("uploaded_by").fk("users", "SET NULL"),
        created_at(),
    };
    add(std::move(attachments));

    TableDef documents{"documents", {}, {}, {}, {}};
    // content defaults to an empty string, so a new document has content that is empty but not
    // null. The column name order is a reserved word in SQL and needs quoting in any statement
    // written by hand; the same holds for the other tables that use it.
    documents.columns = {
        id(),
        uuid("base_id").not_null().fk("bases", "CASCADE"),
        str("name", 200).not_null(),
        text("content").not_null().def(""),
        str("content_format", 20).not_null().def("delta"),
        integer("order").not_null().def(0),
        boolean("is_pinned").not_null().def(false),
        uuid("created_by").fk("users", "SET NULL"),
        uuid("updated_by").fk("users", "SET NULL"),
        created_at(),
        updated_at(),
    };
    // The second index suits reading the documents of one base in their order. It is not unique,
    // so documents may share a position, as new ones do with the default 0.
    documents.indexes = {IndexDef{"ix_documents_base_id", {"base_id"}, false},
                         IndexDef{"ix_documents_base_order", {"base_id", "order"}, false}};
    documents.cascades = {{"document_versions", "document_id"}};
    add(std::move(documents));

    TableDef versions{"document_versions", {}, {}, {}, {}};
    // Each version carries its own name, content and format, so it can be read without the current
    // document row. Unlike in documents, content has no default: a version cannot be stored
    // without stating its text. Deleting the document deletes its versions too.
    versions.columns = {
        id(),
        uuid("document_id").not_null().fk("documents", "CASCADE"),
        str("name", 200).not_null(),
        text("content").not_null(),
        str("content_format", 20).not_null().def("delta"),
        integer("version_number").not_null(),
        str("change_summary", 500),
        uuid("created_by").fk("users", "SET NULL"),
        created_at(),
    };
    // The pair index finds one version of a document or walks them in number order. It does not
    // enforce distinct numbers, so numbering is up to the code that inserts the versions.
    versions.indexes = {
        IndexDef{"ix_document_versions_document_id", {"document_id"}, false},
        IndexDef{"ix_document_versions_version_number", {"document_id", "version_number"}, false}};
    add(std::move(versions));
}

// The tables fall into definitions (workflows, versions, nodes, triggers), runs (instances, tasks,
// execution logs) and webhook deliveries, with the leases of server processes beside them.
// Deleting a workflow reaches its instances and, through them, their tasks and logs; webhook
// deliveries stay and only lose their instance_id.
void register_workflows() {
    TableDef workflows{"workflows", {}, {}, {}, {}};
    // table_id may be null for a workflow that belongs to a base alone; when set, the workflow is
    // removed with that table. is_deleted is an ordinary flag: setting it fires no foreign key
    // rule, so versions, nodes and instances stay, and queries have to filter on it themselves.
    workflows.columns = {
        id(),
        uuid("base_id").not_null().fk("bases", "CASCADE"),
        uuid("table_id").fk("tables", "CASCADE"),
        str("name", 200).not_null(),
        text("description"),
        enumeration("status", "workflowstatus", {"draft", "active", "paused", "archived"})
            .not_null()
            .def("draft"),
        integer("current_version").not_null().def(0),
        uuid("created_by"),
        created_at(),
        updated_at(),
        boolean("is_deleted").not_null().def(false).idx(),
    };
    workflows.indexes = {IndexDef{"ix_workflows_base_id", {"base_id"}, false},
                         IndexDef{"ix_workflows_table_id", {"table_id"}, false},
                         IndexDef{"ix_workflows_status", {"status"}, false},
                         IndexDef{"ix_workflows_created_by", {"created_by"}, false}};
    // Only direct dependents are listed. Tasks and execution logs hang off workflow_instances,
    // which has a cascade list of its own.
    workflows.cascades = {{"workflow_versions", "workflow_id"},
                          {"workflow_nodes", "workflow_id"},
                          {"workflow_triggers", "workflow_id"},
                          {"workflow_instances", "workflow_id"}};
    add(std::move(workflows));

    TableDef versions{"workflow_versions", {}, {}, {}, {}};
    // An instance refers to a version by workflow_id and version_number, not by this table's id
    // and without a foreign key. Changing the number of a stored version would therefore break
    // that link unnoticed by the database.
    versions.columns = {
        id(),
        uuid("workflow_id").not_null().fk("workflows", "CASCADE"),
        integer("version_number").not_null(),
        json("config_snapshot").not_null().def(Value::object()),
        uuid("created_by"),
        created_at(),
    };
    versions.indexes = {
        IndexDef{"ix_workflow_versions_workflow_id", {"workflow_id"}, false},
        IndexDef{"ix_workflow_versions_version_number", {"workflow_id", "version_number"}, false}};
    add(std::move(versions));

    TableDef nodes{"workflow_nodes", {}, {}, {}, {}};
    // node_type has no default, so each insert must state it. Its longest label, trigger_webhook,
    // sets the text length to 15 where there is no native type; a longer label would need a wider
    // column. next_nodes is JSON, so the database cannot check its contents against existing
    // nodes.
    nodes.columns = {
        id(),
        uuid("workflow_id").not_null().fk("workflows", "CASCADE"),
        enumeration(
            "node_type", "workflownodetype",
            {"trigger", "approval", "condition", "webhook", "loop", "find_records", "send_email",
             "update_record", "create_record", "trigger_webhook", "script", "notify", "action"})
            .not_null(),
        str("name", 200).not_null(),
        json("config").not_null().def(Value::object()),
        integer("order").not_null().def(0),
        json("next_nodes").not_null().def(Value::array()),
        json("ui_layout").def(Value::object()),
    };
    nodes.indexes = {IndexDef{"ix_workflow_nodes_workflow_id", {"workflow_id"}, false},
                     IndexDef{"ix_workflow_nodes_type", {"node_type"}, false}};
    add(std::move(nodes));

    TableDef triggers{"workflow_triggers", {}, {}, {}, {}};
    // The trigger kind is an enumerated type here, while workflow_instances stores trigger_type as
    // free text of up to 50 characters. The longest label, record_time_reached, has 19, so each
    // label fits there, but the database does not hold the two columns to the same set.
    triggers.columns = {
        id(),
        uuid("workflow_id").not_null().fk("workflows", "CASCADE"),
        enumeration("trigger_type", "workflowtriggertype",
                    {"record_created", "record_updated", "field_changed", "manual",
                     "specified_time", "record_time_reached"})
            .not_null(),
        json("filter_config").not_null().def(Value::object()),
        json("field_ids").not_null().def(Value::array()),
    };
    triggers.indexes = {IndexDef{"ix_workflow_triggers_workflow_id", {"workflow_id"}, false},
                        IndexDef{"ix_workflow_triggers_type", {"trigger_type"}, false}};
    add(std::move(triggers));

    TableDef instances{"workflow_instances", {}, {}, {}, {}};
    // The defaults describe a run that has just begun: status running, started_at now, an empty
    // context and no completed_at. Whoever ends the run has to set both status and completed_at,
    // as neither follows from the other. Deleting the triggering record keeps the instance and
    // clears trigger_record_id.
    instances.columns = {
        id(),
        uuid("workflow_id").not_null().fk("workflows", "CASCADE"),
        integer("version_number").not_null(),
        str("trigger_type", 50).not_null(),
        uuid("trigger_record_id").fk("records", "SET NULL"),
        enumeration("status", "workflowinstancestatus",
                    {"running", "completed", "rejected", "cancelled", "error"})
            .not_null()
            .def("running"),
        json("context").not_null().def(Value::object()),
        time("started_at").not_null().now(),
        time("completed_at"),
        // The lease (server_processes) of the server process that runs the instance; null for
        // instances of processes that hold none.
        uuid("runner_id"),
    };
    // runner_id is a plain uuid without a foreign key or an index here, so an instance keeps the
    // id of its runner even after that lease row has been removed.
    instances.indexes = {
        IndexDef{"ix_workflow_instances_workflow_id", {"workflow_id"}, false},
        IndexDef{"ix_workflow_instances_status", {"status"}, false},
        IndexDef{"ix_workflow_instances_trigger_record", {"trigger_record_id"}, false},
        IndexDef{"ix_workflow_instances_started_at", {"started_at"}, false}};
    instances.cascades = {{"workflow_tasks", "instance_id"},
                          {"workflow_execution_logs", "instance_id"}};
    add(std::move(instances));

    // One row for each running server process: its lease, renewed while it runs, and what tells
    // it from other processes of the same host (its data folder, process id and start mark).
    TableDef processes{"server_processes", {}, {}, {}, {}};
    // expires_at has no default, so the writer must work out the end of the lease. renewed_at has
    // now() but no on_update(), which means a renewal has to write both renewed_at and expires_at;
    // updating one leaves the other at its old value.
    processes.columns = {
        id(),
        str("host", 255).not_null(),
        text("data_dir").not_null(),
        integer("pid").not_null(),
        str("process_start", 100),
        time("started_at").not_null().now(),
        time("renewed_at").not_null().now(),
        time("expires_at").not_null(),
    };
    add(std::move(processes));

    TableDef tasks{"workflow_tasks", {}, {}, {}, {}};
    // transferred_from_id points to another row of this same table and is null for a task without
    // a predecessor. The SET NULL rules keep a task when its node, assignee or predecessor is
    // deleted; only the removal of its instance takes the task with it.
    tasks.columns = {
        id(),
        uuid("instance_id").not_null().fk("workflow_instances", "CASCADE"),
        uuid("node_id").fk("workflow_nodes", "SET NULL"),
        uuid("assignee_id").fk("users", "SET NULL"),
        enumeration("status", "workflowtaskstatus",
                    {"pending", "approved", "rejected", "transferred", "expired"})
            .not_null()
            .def("pending"),
        text("comment"),
        time("acted_at"),
        uuid("transferred_from_id").fk("workflow_tasks", "SET NULL"),
    };
    tasks.indexes = {IndexDef{"ix_workflow_tasks_instance_id", {"instance_id"}, false},
                     IndexDef{"ix_workflow_tasks_assignee_id", {"assignee_id"}, false},
                     IndexDef{"ix_workflow_tasks_status", {"status"}, false}};
    add(std::move(tasks));

    TableDef logs{"workflow_execution_logs", {}, {}, {}, {}};
    // node_id is text without a foreign key, unlike the uuid in workflow_tasks, and the node's
    // name and type are copied into the row. A log entry thus stays readable after the node has
    // been edited or deleted.
    logs.columns = {
        id(),
        uuid("instance_id").not_null().fk("workflow_instances", "CASCADE"),
        str("node_id", 64),
        str("node_name", 200),
        str("node_type", 50).not_null(),
        str("status", 50).not_null(),
        json("input_context").not_null().def(Value::object()),
        json("output_result").not_null().def(Value::object()),
        text("error_message"),
        time("started_at").not_null().now(),
        time("completed_at"),
    };
    logs.indexes = {IndexDef{"ix_workflow_execution_logs_instance_id", {"instance_id"}, false},
                    IndexDef{"ix_workflow_execution_logs_status", {"status"}, false},
                    IndexDef{"ix_workflow_execution_logs_started_at", {"started_at"}, false}};
    add(std::move(logs));

    TableDef fired{"workflow_record_time_triggers", {}, {}, {}, {}};
    fired.columns = {
        id(),
        uuid("workflow_id").not_null().fk("workflows", "CASCADE").idx(),
        uuid("record_id").not_null().fk("records", "CASCADE").idx(),
        uuid("field_id").not_null(),
        time("triggered_at").not_null().now(),
    };
    // One row at most for each workflow, record and field, so a second insert for the same three
    // is rejected and the row can serve as a mark that the trigger has fired. triggered_at is not
    // part of the key: a later time does not make room for another row.
    fired.uniques = {UniqueDef{"uq_wf_rec_time_trigger", {"workflow_id", "record_id", "field_id"}}};
    add(std::move(fired));

    TableDef templates{"workflow_templates", {}, {}, {}, {}};
    // A template has no base or workflow key, so deleting either leaves it in place. Its
    // config_snapshot has the same type and default as the one in workflow_versions.
    templates.columns = {
        id(),
        str("name", 200).not_null(),
        text("description"),
        str("category", 100),
        json("config_snapshot").not_null().def(Value::object()),
        boolean("is_system").not_null().def(false),
        uuid("created_by"),
        created_at(),
        updated_at(),
    };
    templates.indexes = {IndexDef{"ix_workflow_templates_category", {"category"}, false},
                         IndexDef{"ix_workflow_templates_is_system", {"is_system"}, false}};
    add(std::move(templates));

    TableDef hooks{"webhook_configs", {}, {}, {}, {}};
    // headers and retry_policy default to empty objects, so they are present but may lack any
    // given key, and readers need their own fallback values. body_template and secret may be null.
    hooks.columns = {
        id(),
        uuid("base_id").not_null().fk("bases", "CASCADE"),
        str("name", 200).not_null(),
        text("url").not_null(),
        enumeration("method", "webhookmethod", {"GET", "POST", "PUT"}).not_null().def("POST"),
        json("headers").not_null().def(Value::object()),
        text("body_template"),
        text("secret"),
        json("retry_policy").not_null().def(Value::object()),
        boolean("is_active").not_null().def(true),
        uuid("created_by"),
        created_at(),
    };
    hooks.indexes = {IndexDef{"ix_webhook_configs_base_id", {"base_id"}, false},
                     IndexDef{"ix_webhook_configs_is_active", {"is_active"}, false},
                     IndexDef{"ix_webhook_configs_created_by", {"created_by"}, false}};
    hooks.cascades = {{"webhook_delivery_logs", "webhook_config_id"}};
    add(std::move(hooks));

    TableDef deliveries{"webhook_delivery_logs", {}, {}, {}, {}};
    // The two parents are treated differently: deleting the configuration deletes its deliveries,
    // while deleting the instance only clears instance_id. response_status stays null as long as
    // no response has been recorded. The status labels are in lower case, unlike those of the mail
    // tables, and PostgreSQL compares enumerated labels by case.
    deliveries.columns = {
        id(),
        uuid("webhook_config_id").fk("webhook_configs", "CASCADE"),
        uuid("instance_id").fk("workflow_instances", "SET NULL"),
        text("payload"),
        enumeration("status", "webhookdeliverystatus", {"pending", "success", "failed"})
            .not_null()
            .def("pending"),
        integer("response_status"),
        text("response_body"),
        integer("retry_count").not_null().def(0),
        text("error_message"),
        time("next_retry_at"),
        time("delivered_at"),
        created_at(),
    };
    deliveries.indexes = {
        IndexDef{"ix_webhook_delivery_logs_config_id", {"webhook_config_id"}, false},
        IndexDef{"ix_webhook_delivery_logs_instance_id", {"instance_id"}, false},
        IndexDef{"ix_webhook_delivery_logs_status", {"status"}, false},
        IndexDef{"ix_webhook_delivery_logs_created_at", {"created_at"}, false}};
    add(std::move(deliveries));
}

void register_plugins() {
    TableDef plugins{"plugins", {}, {}, {}, {}};
    // The key is text supplied by the caller, not a generated uuid, so each plugin_id that refers
    // to it is also declared as str with length 200. type and status are plain strings too: a new
    // value needs no schema change, but a misspelt one is not rejected by an enumerated type.
    plugins.columns = {
        str("id", 200).pk(),
        str("name", 100).not_null(),
        text("description"),
        str("icon", 500),
        str("type", 20).not_null(),
        str("status", 20).not_null().def("INSTALLED"),
        str("current_version", 50).not_null(),
        json("manifest").not_null().def(Value::object()),
        str("engines_text", 200),
        created_at(),
        updated_at(),
    };
    plugins.indexes = {IndexDef{"ix_plugins_type", {"type"}, false},
                       IndexDef{"ix_plugins_status", {"status"}, false}};
    plugins.cascades = {{"plugin_versions", "plugin_id"}, {"plugin_installations", "plugin_id"}};
    add(std::move(plugins));

    TableDef versions{"plugin_versions", {}, {}, {}, {}};
    // package_path and checksum are required and have no default, so both must be known before a
    // version can be recorded.
    versions.columns = {
        id(),
        str("plugin_id", 200).not_null().fk("plugins", "CASCADE"),
        str("version", 50).not_null(),
        str("package_path", 500).not_null(),
        str("checksum", 64).not_null(),
        time("installed_at").not_null().now(),
    };
    versions.indexes = {IndexDef{"ix_plugin_versions_plugin_id", {"plugin_id"}, false}};
    add(std::move(versions));

    TableDef configs{"plugin_configs", {}, {}, {}, {}};
    // base_id may be null, so a configuration need not belong to a base, while scope must always
    // be given. The updated_at column spells out the same chain as cols::updated_at(), and there
    // is no created_at beside it.
    configs.columns = {
        id(),
        str("plugin_id", 200).not_null().fk("plugins", "CASCADE"),
        str("scope", 20).not_null(),
        uuid("base_id").fk("bases", "CASCADE"),
        str("config_key", 128),
        json("config").not_null().def(Value::object()),
        uuid("updated_by").fk("users", "SET NULL"),
        time("updated_at").not_null().now().on_update(),
    };
    configs.indexes = {IndexDef{"ix_plugin_configs_plugin_id", {"plugin_id"}, false},
                       IndexDef{"ix_plugin_configs_base_id", {"base_id"}, false},
                       IndexDef{"ix_plugin_configs_scope", {"scope"}, false}};
    add(std::move(configs));

    TableDef installs{"plugin_installations", {}, {}, {}, {}};
    installs.columns = {
        id(),
        str("plugin_id", 200).not_null().fk("plugins", "CASCADE"),
        uuid("base_id").not_null().fk("bases", "CASCADE"),
        boolean("enabled").not_null().def(true),
        uuid("installed_by").fk("users", "SET NULL"),
        time("installed_at").not_null().now(),
    };
    // The last index is the only one here created with true, which makes the pair unique. A plugin
    // can be installed in bases A and B as two rows, but a second row for A is refused; the
    // enabled flag switches an installation off without deleting its row.
    installs.indexes = {IndexDef{"ix_plugin_installations_plugin_id", {"plugin_id"}, false},
                        IndexDef{"ix_plugin_installations_base_id", {"base_id"}, false},
                        IndexDef{"uq_plugin_installation", {"plugin_id", "base_id"}, true}};
    add(std::move(installs));

    TableDef runs{"plugin_run_logs", {}, {}, {}, {}};
    // Everything about the outcome apart from status may be null, so a run without a result, an
    // error or a measured duration can still be logged. error_summary has room for 500 characters,
    // while the full trace goes into a text column without a set length.
    runs.columns = {
        id(),
        str("plugin_id", 200).not_null().fk("plugins", "CASCADE"),
        uuid("base_id").not_null().fk("bases", "CASCADE"),
        str("status", 20).not_null(),
        integer("duration_ms"),
        uuid("triggered_by").fk("users", "SET NULL"),
        text("output"),
        json("result"),
        str("error_summary", 500),
        text("traceback_text"),
        created_at(),
    };
    runs.indexes = {IndexDef{"ix_plugin_run_logs_plugin_id", {"plugin_id"}, false},
                    IndexDef{"ix_plugin_run_logs_base_id", {"base_id"}, false},
                    IndexDef{"ix_plugin_run_logs_created_at", {"created_at"}, false}};
    add(std::move(runs));
}

void register_realtime() {
    TableDef sessions{"collaboration_sessions", {}, {}, {}, {}};
    // Neither user_id nor socket_id is unique, so one user can have several sessions. on_update()
    // refreshes last_active_at when the row is updated, whichever column changed. The current
    // table and view ids have no foreign keys and may name something already deleted. locked_cells
    // alone uses compat_json.
    sessions.columns = {
        id(),
        uuid("base_id").not_null().fk("bases", "CASCADE"),
        uuid("user_id").not_null().fk("users", "CASCADE"),
        str("socket_id", 64).not_null(),
        uuid("current_table_id"),
        uuid("current_view_id"),
        str("current_view_type", 20),
        compat_json("locked_cells").def(Value::array()),
        time("joined_at").not_null().now(),
        time("last_active_at").not_null().now().on_update(),
        boolean("is_active").not_null().def(true),
    };
    sessions.indexes = {IndexDef{"ix_collab_sessions_base_id", {"base_id"}, false},
                        IndexDef{"ix_collab_sessions_user_id", {"user_id"}, false},
                        IndexDef{"ix_collab_sessions_socket_id", {"socket_id"}, false},
                        IndexDef{"ix_collab_sessions_is_active", {"is_active"}, false}};
    add(std::move(sessions));
}

}  // namespace

// Call it once, since each call hands all the tables to the registry again. Within each group a
// table is added after the ones it refers to, the self-reference of workflow_tasks aside. No group
// refers to a table of another group, only to users, bases, tables, records and fields, so the
// order of the six calls is not fixed by foreign keys.
void register_feature_tables() {
    register_mail();
    register_sharing();
    register_files();
    register_workflows();
    register_plugins();
    register_realtime();
}

}  // namespace quorvel::core
