// The first revision after the baseline: stored workflows move from the single node type
// "action" to the fine-grained node types, a loop-node data source is repaired, and two log
// columns are widened so they can name things that are not rows. Every step is harmless on data
// or columns already in the new form.
#include <nlohmann/json.hpp>

#include "revisions/chain.h"

namespace quorvel::revisions {

using store::ddl::quote;

namespace {

// Action types, in the order they are processed; each becomes the node type of the same name.
const char* const kActionTypes[] = {"find_records", "send_email", "update_record", "create_record",
                                    "trigger_webhook"};

bool is_varchar64(const std::string& type) {
    return type == "VARCHAR(64)" || type == "character varying(64)";
}

void add_node_type_labels(Context& x) {
    if (!x.pg()) return;
    x.autocommit([&] {
        x.add_enum_label("workflownodetype", "loop");
        for (const char* t : kActionTypes) x.add_enum_label("workflownodetype", t);
    });
}

void retype_action_nodes(Context& x) {
    // The member is read only from configurations the database can read as an object, so one
    // malformed row does not stop the upgrade.
    const std::string action_type =
        x.pg() ? "CASE WHEN json_typeof(config) = 'object' THEN config ->> 'action_type' END"
               : "CASE WHEN json_valid(config) THEN json_extract(config, '$.action_type') END";
    for (const char* t : kActionTypes)
        x.exec("UPDATE workflow_nodes SET node_type = '" + std::string(t) +
                   "' WHERE CAST(node_type AS TEXT) = "
                   "'action' AND " +
                   action_type + " = ?",
               {t});
}

void retype_action_logs(Context& x) {
    x.exec(
        "UPDATE workflow_execution_logs SET node_type = (SELECT CAST(n.node_type AS TEXT) FROM "
        "workflow_nodes n "
        "WHERE CAST(n.id AS TEXT) = CAST(workflow_execution_logs.node_id AS TEXT)) "
        "WHERE node_type = 'action' AND EXISTS (SELECT 1 FROM workflow_nodes n WHERE CAST(n.id AS "
        "TEXT) = "
        "CAST(workflow_execution_logs.node_id AS TEXT) AND CAST(n.node_type AS TEXT) <> 'action')");
}

void repair_loop_sources(Context& x) {
    auto rows = x.exec(
        "SELECT CAST(id AS TEXT) AS id, CAST(config AS TEXT) AS config FROM workflow_nodes "
        "WHERE CAST(node_type AS TEXT) = 'loop'");
    for (const auto& row : rows.rows) {
        nlohmann::json config = nlohmann::json::object();
        if (!row.is_null("config")) {
            config = nlohmann::json::parse(row.text("config"), nullptr, false);
            if (config.is_discarded() || config.is_null()) config = nlohmann::json::object();
        }
        if (!config.is_object()) continue;
        auto it = config.find("data_source");
        if (it == config.end() || !it->is_object()) continue;
        const auto& source = *it;
        if (source.value("type", nlohmann::json()) != "find_records_column") continue;
        auto field = source.find("field_id");
        const bool field_empty = field == source.end() || field->is_null() ||
                                 (field->is_string() && field->get<std::string>().empty());
        if (!field_empty) continue;
        nlohmann::json node_id = source.contains("node_id") ? source["node_id"] : nlohmann::json();
        config["data_source"] = nlohmann::json{{"type", "find_records_all"}, {"node_id", node_id}};
        x.exec("UPDATE workflow_nodes SET config = ? WHERE CAST(id AS TEXT) = ?",
               {config.dump(), row.text("id")});
    }
}

void delivery_config_optional(Context& x) {
    if (x.pg()) {
        x.exec("ALTER TABLE webhook_delivery_logs ALTER COLUMN webhook_config_id DROP NOT NULL");
        return;
    }
    for (const auto& c : x.inspect().columns("webhook_delivery_logs"))
        if (c.name == "webhook_config_id" && !c.nullable)
            x.rebuild("webhook_delivery_logs", [](store::ddl::LiveTable& t) {
                t.column("webhook_config_id")->nullable = true;
            });
}

void log_node_id_as_text(Context& x) {
    const std::string table = "workflow_execution_logs";
    std::vector<std::string> keys;
    for (const auto& fk : x.inspect().foreign_keys(table))
        if (fk.columns == std::vector<std::string>{"node_id"} && fk.ref_table == "workflow_nodes")
            keys.push_back(fk.name);
    store::ddl::LiveColumn node_id;
    for (const auto& c : x.inspect().columns(table))
        if (c.name == "node_id") node_id = c;
    if (x.pg()) {
        for (const auto& k : keys)
            x.exec("ALTER TABLE " + quote(table) + " DROP CONSTRAINT " + quote(k));
        if (!is_varchar64(node_id.type))
            x.exec("ALTER TABLE " + quote(table) +
                   " ALTER COLUMN node_id TYPE VARCHAR(64) USING node_id::text");
        x.exec("ALTER TABLE " + quote(table) + " ALTER COLUMN node_id DROP NOT NULL");
        return;
    }
    if (keys.empty() && is_varchar64(node_id.type) && node_id.nullable) return;
    x.rebuild(table, [](store::ddl::LiveTable& t) {
        auto* c = t.column("node_id");
        c->type = "VARCHAR(64)";
        c->nullable = true;
        std::erase_if(t.foreign_keys, [](const store::ddl::LiveForeignKey& fk) {
            return fk.columns == std::vector<std::string>{"node_id"} &&
                   fk.ref_table == "workflow_nodes";
        });
    });
}

void name_logs(Context& x) {
    x.add_column("workflow_execution_logs", "node_name s200");
    // Only names not yet recorded are filled: a recorded name is never overwritten, and a log
    // whose node is gone keeps its own.
    x.exec(
        "UPDATE workflow_execution_logs SET node_name = (SELECT n.name FROM workflow_nodes n WHERE "
        "CAST(n.id AS TEXT) = CAST(workflow_execution_logs.node_id AS TEXT)) WHERE node_name IS "
        "NULL AND "
        "node_id IS NOT NULL AND EXISTS (SELECT 1 FROM workflow_nodes n WHERE CAST(n.id AS TEXT) = "
        "CAST(workflow_execution_logs.node_id AS TEXT))");
}

void upgrade(Context& x) {
    add_node_type_labels(x);
    retype_action_nodes(x);
    retype_action_logs(x);
    repair_loop_sources(x);
    delivery_config_optional(x);
    log_node_id_as_text(x);
    name_logs(x);
}

}  // namespace

void add_rewrite_revision(std::vector<Revision>& out) {
    out.push_back({"20260727_163", "20260718_0016", "upgrade_to_1_6_3", upgrade});
}

}  // namespace quorvel::revisions
