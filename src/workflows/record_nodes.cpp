/*
 * Turns a node's configuration into reads and writes of records, confined to tables of the base
 * that the instance's workflow belongs to. A search loads all the rows of a table, then filters,
 * sorts and cuts them in memory. Writing nodes check their configuration and render their
 * templates first and enter run_engine_unit last, so a configuration error is thrown before
 * anything is written. An update works out its related changes from the records as they stood
 * before the node, queues them, and writes them in one unit with the main record. Table rows
 * already known to the run are reused between lookups.
 */
#include "workflows/record_nodes.h"

#include <algorithm>
#include <cmath>

#include "core/records.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "tables/field_service.h"
#include "tables/records_service.h"
#include "util/log.h"
#include "util/uuid.h"
#include "workflows/conditions.h"
#include "workflows/engine.h"
#include "workflows/event_bus.h"
#include "workflows/node_values.h"
#include "workflows/templating.h"

namespace quorvel::workflows {

using core::member;
using core::string_or_empty;
using core::text_of;

namespace {

// A node's configuration when it is an object; an empty object for anything else.
Value config_object(const Value& node) {
    const Value& c = member(node, "config");
    return c.is_object() ? c : Value::object();
}

// The base the instance's workflow belongs to.
Value base_of_instance(const Value& instance) {
    // Null also when the row has no base_id. The lookups below find no table for a null base, so a
    // workflow that is gone ends as "table not found" or "record not found".
    Value w = workflow_of_instance(instance);
    return w.is_null() ? Value() : w["base_id"];
}

// The table row when it exists and belongs to the base; null otherwise.
Value table_in_base(const std::string& table_id, const Value& base_id) {
    // A malformed id gives null just as an unknown table does, so callers have a single failure to
    // report.
    const auto id = util::canonical_uuid(table_id);
    if (!id || base_id.is_null()) return nullptr;
    Value t = table_of_run(*id);
    if (t.is_null() || text_of(t["base_id"]) != text_of(base_id)) return nullptr;
    return t;
}

// The record rows not marked deleted.
std::vector<Value> live_only(std::vector<Value> rows) {
    std::erase_if(rows, [](const Value& r) { return r.value("is_deleted", false) == true; });
    return rows;
}

std::vector<Value> live_records(const Value& table_id) {
    // Deleted rows are read as well and dropped here, not by the query.
    return live_only(store::select_rows(store::session(), "records", "table_id = ?", {table_id}));
}

// The table row when it exists and belongs to the base (null otherwise), with its live records.
// Unless the run knows the table already, both come in one round trip; the records of a table
// outside the base are not read.
std::pair<Value, std::vector<Value>> table_with_records(const std::string& table_id,
                                                        const Value& base_id) {
    const auto id = util::canonical_uuid(table_id);
    if (!id || !base_id.is_string()) return {nullptr, {}};
    // With the table row at hand only the records are left to read, so the base is checked before
    // that query is sent.
    if (table_known_to_run(*id)) {
        Value t = table_in_base(*id, base_id);
        if (t.is_null()) return {nullptr, {}};
        return {t, live_records(t["id"])};
    }
    auto& s = store::session();
    // The EXISTS clause repeats the base check inside the second query, because both are sent
    // before the first one's answer is seen. The first selects by id alone, so its row may belong
    // to another base.
    const std::vector<store::Result> results = s.execute_batch(
        {{store::select_sql("tables", "id = ?", "", 1), {*id}},
         {store::select_sql("records", "table_id = ? AND EXISTS (SELECT 1 FROM tables WHERE id = "
                                       "? AND base_id = ?)"),
          {*id, *id, base_id}}});
    if (results[0].empty()) return {nullptr, {}};
    Value t = store::decode_rows("tables", results[0], s.dialect()).front();
    // Kept whatever its base is: table_in_base compares the base again on each later lookup.
    keep_table_of_run(*id, t);
    if (text_of(t["base_id"]) != text_of(base_id)) return {nullptr, {}};
    return {t, live_only(store::decode_rows("records", results[1], s.dialect()))};
}

Value values_of(const Value& record) {
    // A record whose values are not an object counts as one without values, so its fields read as
    // missing.
    const Value& v = member(record, "values");
    return v.is_object() ? v : Value::object();
}

Value group(const Value& conditions, const Value& conjunction) {
    // Conditions that are not a list become an empty list, and a missing conjunction becomes
    // "and".
    return {{"conditions", array_or_empty(conditions)},
            {"conjunction", conjunction.is_null() ? Value("and") : conjunction}};
}

// Sort rank of a value: numbers, then texts, then other values by their JSON text; missing last.
int rank(const Value& v) {
    if (v.is_null()) return 3;
    if (v.is_number()) return 0;
    if (v.is_string()) return 1;
    return 2;
}

bool sort_before(const Value& a, const Value& b, bool desc) {
    const int ra = rank(a), rb = rank(b);
    // The direction does not touch the rank: descending order also puts numbers before texts and
    // missing values last.
    if (ra != rb) return ra < rb;
    // Two missing values are equal, and a sort predicate must answer false for equals.
    if (ra == 3) return false;
    // Both comparisons are made because descending order needs "greater", not "not less": the
    // latter is true for equal values and would break the strict ordering std::stable_sort
    // requires.
    bool less, greater;
    if (ra == 0) {
        less = a.get<double>() < b.get<double>();
        greater = b.get<double>() < a.get<double>();
    } else if (ra == 1) {
        less = a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
        greater = b.get_ref<const std::string&>() < a.get_ref<const std::string&>();
    } else {
        const std::string ta = a.dump(), tb = b.dump();
        less = ta < tb;
        greater = tb < ta;
    }
    return desc ? greater : less;
}

// The number of records a search may return, from 1 to 1000, and 100 when the setting is missing
// or not a whole number. So 250 and "250" give 250, 0 gives 1, 5000 gives 1000, while 2.5 and "-5"
// give 100.
std::int64_t read_limit(const Value& v) {
    std::int64_t n = 100;
    if (v.is_number_integer() || v.is_number_unsigned()) {
        // Capped before the conversion: an unsigned value beyond the signed range would turn
        // negative and end as 1 instead of 1000.
        n = v.is_number_unsigned() ? static_cast<std::int64_t>(
                                         std::min<std::uint64_t>(v.get<std::uint64_t>(), 1000000))
                                   : v.get<std::int64_t>();
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        // Converting a double outside the integer's range is undefined, so it is clamped first;
        // the wider bounds do not alter the final result.
        if (std::isfinite(d) && d == std::floor(d))
            n = static_cast<std::int64_t>(std::clamp(d, -1e6, 1e6));
    } else if (v.is_string()) {
        const std::string& t = v.get_ref<const std::string&>();
        // At most 11 digits, which std::stoll can hold. A sign, a space or a decimal point leaves
        // the default.
        if (!t.empty() && t.size() < 12 && std::all_of(t.begin(), t.end(), ::isdigit))
            n = std::stoll(t);
    }
    return std::clamp<std::int64_t>(n, 1, 1000);
}

// Renders every text `value` of a condition list, also inside nested groups; drops non-objects.
Value render_conditions(const Value& conditions, const Value& context) {
    Value out = Value::array();
    for (const auto& c : array_or_empty(conditions)) {
        if (!c.is_object()) continue;
        // The copy is changed, never the configuration. A nested group keeps its other members,
        // such as its conjunction; only its list is replaced.
        Value copy = c;
        if (copy.contains("conditions") && copy["conditions"].is_array())
            copy["conditions"] = render_conditions(copy["conditions"], context);
        if (copy.contains("value") && copy["value"].is_string())
            copy["value"] = render_template(copy["value"], context);
        out.push_back(std::move(copy));
    }
    return out;
}

// Ids named by a link value: a text, or a list of texts and objects with an `id`.
std::vector<std::string> linked_ids(const Value& v) {
    // Any other kind of value names no ids. Duplicates stay, as the caller only tests whether an
    // id is present.
    std::vector<std::string> ids;
    if (v.is_string())
        ids.push_back(v.get<std::string>());
    else if (v.is_array())
        for (const auto& item : v) {
            if (item.is_string())
                ids.push_back(item.get<std::string>());
            else if (item.is_object() && item.contains("id") && !item["id"].is_null())
                ids.push_back(text_form(item["id"]));
        }
    return ids;
}

// Maps field ids to rendered values; `key` is the member of a mapping that holds the field id.
// When two mappings name the same field, the later one wins.
tables::OrderedValues mapped_values(const Value& mappings, const char* key, const Value& context) {
    tables::OrderedValues values = tables::OrderedValues::object();
    for (const auto& m : array_or_empty(mappings)) {
        if (!m.is_object()) continue;
        const Value field = m.value(key, Value());
        if (field.is_null() || field == "") continue;
        // Without a template an empty text is rendered, so the field still appears among the
        // values.
        values[text_form(field)] = render_template(m.value("value_template", Value("")), context);
    }
    return values;
}

}  // namespace

Value execute_find_records(const Value& instance, const Value& node, Value& context_patch) {
    const Value config = config_object(node);
    const Value target = member(config, "target_table_id");
    if (target.is_null() || target == "") throw std::runtime_error("missing_target_table_id");
    Value variable = member(config, "result_variable");
    const std::string result_variable = variable.is_string() && !variable.get<std::string>().empty()
                                            ? variable.get<std::string>()
                                            : "records";
    // The name becomes a key of the context patch, so a reserved one is refused before any record
    // is read.
    if (is_reserved_context_key(result_variable))
        throw std::runtime_error("result_variable_reserved");
    auto [table, records_read] = table_with_records(text_form(target), base_of_instance(instance));
    if (table.is_null())
        throw std::runtime_error(
            i18n::translate("target_table_not_found", Value(text_form(target))));

    const Value condition = group(member(config, "conditions"), member(config, "conjunction"));
    std::vector<Value> matches;
    for (auto& r : records_read)
        if (evaluate_condition(condition, values_of(r))) matches.push_back(std::move(r));
    const Value sort_field = member(config, "sort_field_id");
    if (!sort_field.is_null() && sort_field != "") {
        const std::string key = text_form(sort_field);
        const bool desc = member(config, "sort_direction") == "desc";
        // Records with equal sort values keep the order in which they were read.
        std::stable_sort(matches.begin(), matches.end(), [&](const Value& a, const Value& b) {
            return sort_before(values_of(a).value(key, Value()), values_of(b).value(key, Value()),
                               desc);
        });
    }
    // Cut only after sorting, so that the first records in the requested order remain.
    const std::int64_t limit = read_limit(member(config, "limit"));
    if (static_cast<std::int64_t>(matches.size()) > limit)
        matches.resize(static_cast<std::size_t>(limit));
    Value records = Value::array();
    for (const auto& r : matches) records.push_back(core::record_to_dict(r, table));
    // The count is taken after the cut: 250 matches with a limit of 100 give a count of 100.
    const Value result = {{"count", records.size()}, {"records", records}};
    context_patch[result_variable] = result;
    // The limit is at least 1, so the cut cannot empty the list: empty here means nothing matched.
    // An empty next_nodes then names no node to go on to.
    const bool stop = matches.empty() && member(config, "empty_result_action") == "stop";
    return {{"result", result},
            {"next_nodes", stop ? Value::array() : array_or_empty(member(node, "next_nodes"))}};
}

Value execute_create_record(const Value& instance, const Value& node) {
    const Value config = config_object(node);
    const Value target = member(config, "target_table_id");
    if (target.is_null() || target == "") throw std::runtime_error("missing_target_table_id");
    const Value table = table_in_base(text_form(target), base_of_instance(instance));
    if (table.is_null())
        throw std::runtime_error(
            i18n::translate("target_table_not_found", Value(text_form(target))));
    const Value context = build_render_context(instance);
    const tables::OrderedValues values =
        mapped_values(member(config, "field_mappings"), "target_field_id", context);
    // Prepared before the unit of work, so that only the inserts wait for the write turn.
    const std::string table_id = text_of(table["id"]);
    const tables::OrderedValues prepared =
        tables::RecordService::prepare_new_values(table_id, fields_of_run(table_id), values);
    Value record;
    run_engine_unit([&] {
        record = tables::RecordService::create_prepared_record(
            table_id, prepared, std::string(SYSTEM_USER_ID), table);
    });
    return {{"record_id", text_of(record["id"])}};
}

Value execute_update_record(const Value& instance, const Value& node) {
    const Value config = config_object(node);
    Value target = member(config, "record_id");
    // Without a configured record, the one that triggered the instance is updated.
    if (target.is_null() || target == "") target = member(instance, "trigger_record_id");
    if (target.is_null() || target == "") throw std::runtime_error("missing_target_record_id");
    const std::string record_id = text_form(target);
    const Value base_id = base_of_instance(instance);
    Value record = nullptr;
    // Text that is not a UUID never reaches the lookup and is reported as a record not found.
    if (util::is_uuid(record_id)) {
        record = tables::RecordService::get_record_by_id(*util::canonical_uuid(record_id));
        // A record outside the workflow's base counts as missing.
        if (!record.is_null() && table_in_base(text_of(record["table_id"]), base_id).is_null())
            record = nullptr;
    }
    if (record.is_null())
        throw std::runtime_error(i18n::translate("record_not_found", Value(record_id)));

    // Built once, before any write: the main and the related templates both see the state from
    // before this node.
    const Value context = build_render_context(instance);
    const tables::OrderedValues main =
        mapped_values(member(config, "updates"), "field_id", context);

    struct Queued {
        Value record;
        tables::OrderedValues values;
    };
    std::vector<Queued> queued;
    const Value tasks = array_or_empty(member(config, "related_updates"));
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const Value& task = tasks[i];
        if (!task.is_object()) continue;
        const Value table_id = task.value("target_table_id", Value());
        // Tasks are numbered from 1 in the message, so the first one is reported as 1.
        if (table_id.is_null() || table_id == "")
            throw std::runtime_error(
                i18n::translate("related_update_missing_target_table", Value(i + 1)));
        const Value table = table_in_base(text_form(table_id), base_id);
        if (table.is_null())
            throw std::runtime_error(
                i18n::translate("target_table_not_found", Value(text_form(table_id))));
        const Value link_field = task.value("link_field_id", Value());
        const bool restricted = !link_field.is_null() && link_field != "";
        std::vector<std::string> ids;
        // The links come from the record as loaded. If `main` changes the link field, the related
        // records are still those linked before.
        if (restricted) ids = linked_ids(values_of(record).value(text_form(link_field), Value()));
        const Value mappings = array_or_empty(task.value("field_mappings", Value()));
        if (mappings.empty()) continue;
        std::vector<Value> candidates;
        // Without a link field, all live records of the table are candidates; with one that names
        // no ids, none are.
        for (auto& r : live_records(table["id"])) {
            if (restricted && std::find(ids.begin(), ids.end(), text_of(r["id"])) == ids.end())
                continue;
            candidates.push_back(std::move(r));
        }
        const Value trigger_group =
            group(render_conditions(task.value("trigger_condition", Value()), context),
                  task.value("trigger_condition_conjunction", Value()));
        const Value conditions = render_conditions(task.value("conditions", Value()), context);
        const Value filter = group(conditions, task.value("conditions_conjunction", Value()));
        // related[k] is the context for candidates[k]; the two lists must keep the same order and
        // length.
        std::vector<Value> related;
        for (const auto& c : candidates) {
            Value ctx = context;
            const Value target_values = values_of(c);
            ctx["target_record"] = target_values;
            // The target's fields are also offered at the top level, but never over a key the run
            // already has. If both hold "status", the plain name reads the run's value, and the
            // target's is found under target_record.
            for (const auto& [k, v] : target_values.items())
                if (!ctx.contains(k)) ctx[k] = v;
            related.push_back(std::move(ctx));
        }
        // One matching candidate lets the whole task proceed; it does not choose which records
        // change, as the filter below does that. With no candidates, a conditional task is
        // skipped.
        if (task.value("trigger", Value("always")) == "condition") {
            bool any = false;
            for (const auto& ctx : related)
                if (evaluate_condition(trigger_group, ctx)) {
                    any = true;
                    break;
                }
            if (!any) continue;
        }
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            if (!conditions.empty() && !evaluate_condition(filter, related[k])) continue;
            // Rendered for each candidate, so a template can use that record's own values.
            tables::OrderedValues values = mapped_values(mappings, "target_field_id", related[k]);
            if (!values.empty()) queued.push_back({candidates[k], std::move(values)});
        }
    }

    // The main record and the related records change together or not at all.
    run_engine_unit([&] {
        auto& s = store::session();
        try {
            store::write_unit([&] {
                const std::string actor = SYSTEM_USER_ID;
                if (!main.empty())
                    tables::RecordService::update_record(record, main, actor, std::nullopt, false);
                // Written in task order after the main record. A record chosen by two tasks is
                // queued and written twice.
                for (const auto& q : queued)
                    tables::RecordService::update_record(q.record, q.values, actor, std::nullopt,
                                                         false);
            });
        } catch (const std::exception& e) {
            // The failed unit is undone before the error is logged and passed on, so the node
            // fails with none of its changes kept.
            store::rollback_quietly(s);
            QV_ERROR("[WorkflowExecutionEngine] update_record failed: instance=" +
                     text_of(instance["id"]) + ", node=" + text_of(node["id"]) +
                     ", error: " + e.what());
            throw;
        }
    });
    // main_updated says that values were mapped for the main record, not that they differed from
    // the old ones. related_updated counts queued writes, so a record queued twice counts as 2.
    return {{"record_id", text_of(record["id"])},
            {"main_updated", !main.empty()},
            {"related_updated", queued.size()}};
}

}  // namespace quorvel::workflows
