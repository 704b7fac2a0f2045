/*
 * Seeds the built-in workflow templates, lists, saves, changes and deletes templates, and turns
 * one into a new draft workflow. A template is a row whose config_snapshot holds a name, a
 * description, triggers and nodes: save_as_template fills it from a workflow, and
 * create_from_template unpacks it into workflow, trigger and node rows with new ids. The route
 * handlers check the request first, then call the service. Saving and instantiating answer null
 * alike for a missing and a refused item, which the handlers turn into one 403.
 */
#include "workflows/templates.h"

#include <iostream>

#include "access/guards.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "tables/permissions.h"
#include "tables/table_service.h"
#include "util/json_limits.h"
#include "util/log.h"
#include "util/uuid.h"
#include "web/envelope.h"
#include "web/route_kit.h"
#include "workflows/conditions.h"
#include "workflows/entities.h"
#include "workflows/node_values.h"
#include "workflows/workflow_service.h"

namespace quorvel::workflows {

using core::member;
using core::text_of;

namespace {

Value empty_filter() {
    return {{"operator", "and"}, {"conditions", Value::array()}};
}

// The built-in templates, in seeding order.
std::vector<Value> default_templates() {
    // Builds a template with one record_created trigger and one approval node. Name and
    // description are written twice, on the row itself and inside the snapshot;
    // create_from_template looks in the snapshot first, so the two must stay equal or the new
    // workflow is named differently from the template the user picked.
    auto approval = [](const char* name, const char* description, const char* node,
                       const char* approver, const char* mode, const char* title, const char* ask) {
        const Value snapshot = {{"name", name},
                                {"description", description},
                                {"triggers",
                                 {{{"trigger_type", "record_created"},
                                   {"filter_config", empty_filter()},
                                   {"field_ids", Value::array()}}}},
                                {"nodes",
                                 {{{"node_type", "approval"},
                                   {"name", node},
                                   {"config",
                                    {{"approver_type", approver},
                                     {"approver_user_ids", Value::array()},
                                     {"approval_mode", mode},
                                     {"approval_title", title},
                                     {"approval_description", ask}}},
                                   {"order", 0},
                                   {"next_nodes", Value::array()}}}}};
        return Value{{"name", name},
                     {"category", "approval"},
                     {"description", description},
                     {"config_snapshot", snapshot}};
    };
    const char* sync_name = "记录状态自动同步";
    const char* sync_description = "记录状态字段更新时，根据状态值自动同步更新其他字段。";
    // The nodes carry no id and no next_nodes, so their sequence is held by order alone (0 for the
    // condition, 1 for the action). The field ids "status" and "sync_status" are literal text,
    // which instantiation does not translate to fields of the target table.
    const Value sync = {
        {"name", sync_name},
        {"category", "automation"},
        {"description", sync_description},
        {"config_snapshot",
         {{"name", sync_name},
          {"description", sync_description},
          {"triggers",
           {{{"trigger_type", "record_updated"},
             {"filter_config", empty_filter()},
             {"field_ids", {"status"}}}}},
          {"nodes",
           {{{"node_type", "condition"},
             {"name", "判断状态"},
             {"config",
              {{"condition",
                {{"operator", "and"},
                 {"conditions",
                  {{{"field_id", "status"}, {"operator", "eq"}, {"value", "completed"}}}}}}}},
             {"order", 0},
             {"next_nodes", Value::array()}},
            {{"node_type", "action"},
             {"name", "同步更新字段"},
             {"config",
              {{"action_type", "update_record"},
               {"updates", {{{"field_id", "sync_status"}, {"value", "done"}}}}}},
             {"order", 1},
             {"next_nodes", Value::array()}}}}}}};
    return {approval("请假审批",
                     "新记录创建时自动发起请假审批流程，支持上级或指定用户审批（或签模式）。",
                     "审批节点", "supervisor", "any", "请假审批", "请审批该请假申请"),
            approval("报销审批",
                     "新记录创建时自动发起报销审批流程，支持财务或指定用户审批（会签模式）。",
                     "财务审批", "finance", "all", "报销审批", "请审批该报销申请"),
            sync};
}

// Reads the role from the user's row on each call, so a changed role counts at once. An id that is
// not a UUID is answered with false before the database is asked.
bool is_global_admin(const std::string& user_id) {
    const auto id = util::canonical_uuid(user_id);
    if (!id) return false;
    const Value user = store::find_row(store::session(), "users", *id);
    const Value role = member(user, "role");
    return role == "admin" || role == "workspace_admin";
}

}  // namespace

// A null snapshot goes out as an empty object, so readers can index it without a null check.
// is_system is true only for a stored boolean true, which is why list_templates decodes its raw
// rows before passing them here.
Value template_to_dict(const Value& r) {
    const Value snapshot = member(r, "config_snapshot");
    return {{"id", member(r, "id")},
            {"name", member(r, "name")},
            {"description", member(r, "description")},
            {"category", member(r, "category")},
            {"config_snapshot", snapshot.is_null() ? Value::object() : snapshot},
            {"is_system", member(r, "is_system") == true},
            {"created_by", member(r, "created_by")},
            {"created_at", utc_time(member(r, "created_at"))},
            {"updated_at", utc_time(member(r, "updated_at"))}};
}

// Returns one page of templates with the total number that match the filters. The viewer check is
// made only when both base_id and user_id are given; a refusal looks like an empty result with
// total 0 and not like an error.
Value WorkflowTemplateService::list_templates(const std::optional<std::string>& category,
                                              std::optional<bool> is_system, long long page,
                                              long long per_page,
                                              const std::optional<std::string>& base_id,
                                              const std::optional<std::string>& user_id) {
    Value out = {{"items", Value::array()}, {"total", 0}, {"page", page}, {"per_page", per_page}};
    if (base_id && user_id &&
        !tables::PermissionService::check_permission(*base_id, *user_id, "viewer"))
        return out;
    auto& s = store::session();
    const auto& def = store::table_def("workflow_templates");
    // A condition that always holds, so that each filter can be appended with AND whether or not
    // another one precedes it. The parameters must be pushed in the same order as their question
    // marks.
    std::string where = "1 = 1";
    store::Params params;
    if (category) {
        where += " AND category = ?";
        params.push_back(*category);
    }
    if (is_system) {
        where += " AND is_system = ?";
        params.push_back(store::encode_cell(*def.column("is_system"), *is_system));
    }
    // Counted before the limit and offset are pushed, since this statement has no placeholders for
    // them.
    auto count = s.execute("SELECT COUNT(*) FROM workflow_templates WHERE " + where, params);
    const long long total = count.empty() ? 0 : count.front()[0].get<long long>();
    out["total"] = total;
    const long long offset = core::page_offset(page, per_page);
    // A page past the end skips the second query but still reports the total: with 40 matches and
    // an offset of 40 the caller gets no items and total 40.
    if (offset >= total) return out;
    params.push_back(per_page);
    params.push_back(offset);
    // The id at the end of the sort breaks ties between equal update times; without it a row could
    // show up on two pages or on none.
    auto rows = s.execute("SELECT * FROM workflow_templates WHERE " + where +
                              " ORDER BY is_system DESC, updated_at DESC, id LIMIT ? OFFSET ?",
                          params);
    rows.bind_rows();
    for (const auto& row : rows.rows)
        out["items"].push_back(template_to_dict(store::decode_row(def, row, s.dialect())));
    return out;
}

// Copies a workflow's content into a new template and returns the template's id as text. The
// caller needs the editor right on the workflow's base; a missing workflow and a refusal both
// return null and write the same log line.
Value WorkflowTemplateService::save_as_template(const std::string& workflow_id,
                                                const std::string& name, const Value& description,
                                                const Value& category,
                                                const std::string& created_by) {
    const Value w = WorkflowService::find_workflow(workflow_id);
    if (w.is_null() ||
        !tables::PermissionService::check_permission(text_of(w["base_id"]), created_by, "editor")) {
        QV_WARNING("[WorkflowTemplateService] Workflow " + workflow_id +
                   " not saved as a template: missing or refused");
        return nullptr;
    }
    auto& s = store::session();
    Value content;
    // A version that is missing or not an integer counts as 0, which means there is no stored
    // version to copy from.
    const std::int64_t current =
        w["current_version"].is_number_integer() ? w["current_version"].get<std::int64_t>() : 0;
    if (current > 0) {
        // Should several rows carry the current version number, the one created last is used.
        auto versions =
            store::select_rows(s, "workflow_versions", "workflow_id = ? AND version_number = ?",
                               {w["id"], current}, "created_at DESC", 1);
        if (!versions.empty() && versions[0]["config_snapshot"].is_object() &&
            !versions[0]["config_snapshot"].empty())
            content = versions[0]["config_snapshot"];
    }
    // Reached for a workflow at version 0, and also when the version row is missing or its
    // snapshot is empty or not an object. The content is then built from the workflow as it stands
    // now.
    if (content.is_null()) content = WorkflowService::build_version_snapshot(w);
    // The snapshot still carries the workflow's own name and description. They are replaced
    // because create_from_template prefers the snapshot's values to those of the template row.
    content["name"] = name;
    content["description"] = description;
    Value row = store::write_unit([&] {
        Value t = store::insert_row(s, "workflow_templates",
                                    {{"name", name},
                                     {"description", description},
                                     {"category", category},
                                     {"config_snapshot", content},
                                     {"is_system", false},
                                     {"created_by", created_by}});
        return t;
    });
    return text_of(row["id"]);
}

// Makes a draft workflow for a table from a template and returns its id as text. It returns null
// when an id is malformed, the template or table is missing, or the user is no editor of the
// table's base; it throws WorkflowValidationError for an unknown trigger or node type. Both
// outcomes are settled before the first insert, so neither leaves rows behind.
Value WorkflowTemplateService::create_from_template(const std::string& template_id,
                                                    const std::string& table_id,
                                                    const std::string& created_by) {
    const auto tid = util::canonical_uuid(template_id);
    const auto table_uuid = util::canonical_uuid(table_id);
    auto& s = store::session();
    const Value tpl = tid ? store::find_row(s, "workflow_templates", *tid) : Value();
    const Value table = table_uuid ? tables::TableService::get_table_by_id(*table_uuid) : Value();
    if (tpl.is_null() || table.is_null() ||
        !tables::PermissionService::check_permission(text_of(table["base_id"]), created_by,
                                                     "editor")) {
        QV_WARNING("[WorkflowTemplateService] Template " + template_id +
                   " not instantiated: template or table missing, or refused");
        return nullptr;
    }
    const Value snapshot = object_or_empty(tpl["config_snapshot"]);
    // Prefers the snapshot's value and falls back to the template's column when the key is absent
    // or null there.
    auto pick = [&](const char* key) {
        const Value v = snapshot.value(key, Value());
        return v.is_null() ? tpl[key] : v;
    };
    const Value name = pick("name"), description = pick("description");
    const Value nodes = array_or_empty(snapshot.value("nodes", Value()));
    const Value triggers = array_or_empty(snapshot.value("triggers", Value()));
    // Types outside the enumerations refuse the whole template.
    for (const auto& t : triggers) {
        // An absent, null or empty trigger type passes, because the insert below stores it as
        // record_created. An entry that is not an object passes too and is skipped there.
        const Value type = t.is_object() ? t.value("trigger_type", Value()) : Value();
        if (!type.is_null() && type != "" && !is_trigger_type(type))
            throw WorkflowValidationError("param_error");
    }
    for (const auto& n : nodes) {
        // More strict than for triggers: only an absent or null type is let through, to be stored
        // as "action", while an empty string goes to is_node_type like any other value.
        const Value type = n.is_object() ? n.value("node_type", Value()) : Value();
        if (!type.is_null() && !is_node_type(type)) throw WorkflowValidationError("param_error");
    }
    Value id = store::write_unit([&] {
        // The base is taken from the table row, the same base the permission check used. With
        // current_version at 0, a template saved from this workflow before it gets a version is
        // built from its live rows.
        Value w = store::insert_row(s, "workflows",
                                    {{"base_id", table["base_id"]},
                                     {"table_id", *table_uuid},
                                     {"name", name},
                                     {"description", description},
                                     {"status", "draft"},
                                     {"current_version", 0},
                                     {"created_by", created_by}});
        for (const auto& t : triggers) {
            if (!t.is_object()) continue;
            Value type = t.value("trigger_type", Value());
            if (type.is_null() || type == "") type = "record_created";
            store::insert_row(
                s, "workflow_triggers",
                {{"workflow_id", w["id"]},
                 {"trigger_type", type},
                 {"filter_config", object_or_empty(t.value("filter_config", Value()))},
                 {"field_ids", array_or_empty(t.value("field_ids", Value()))}});
        }
        // Maps each node id used in the snapshot to the id of the row inserted for it. This map,
        // the stored rows and the position are local to the unit, so a repeated run would start
        // with empty ones.
        Value ids = Value::object();
        std::vector<Value> stored;
        std::size_t position = 0;
        for (const auto& n : nodes) {
            // A node that is not an object is treated as an empty one and stored with defaults
            // instead of being skipped. That keeps stored[i] in step with nodes[i] for the second
            // pass.
            const Value element = object_or_empty(n);
            const Value type = element.value("node_type", Value("action"));
            const Value node_name = element.value("name", Value());
            const Value order = element.value("order", Value());
            const Value layout = element.value("ui_layout", Value());
            // Defaults follow the place in the list: a third node without name and order becomes
            // "节点 3" with order 2. next_nodes stays empty for now, because a link may point to a
            // node that is inserted later and has no new id yet.
            Value row = store::insert_row(
                s, "workflow_nodes",
                {{"workflow_id", w["id"]},
                 {"node_type", type.is_null() ? Value("action") : type},
                 {"name",
                  node_name.is_null() ? Value("节点 " + std::to_string(position + 1)) : node_name},
                 {"config", object_or_empty(element.value("config", Value()))},
                 {"order", order.is_null() ? Value(static_cast<std::int64_t>(position)) : order},
                 {"next_nodes", Value::array()},
                 {"ui_layout", layout.is_null() ? Value::object() : layout}});
            // Ids that are not strings are keyed by their text_form, and the links below are
            // looked up the same way; the two conversions must stay alike or links get lost. If
            // two nodes share an id, links to it lead to the later one.
            if (element.contains("id") && !element["id"].is_null())
                ids[element["id"].is_string() ? element["id"].get<std::string>()
                                              : text_form(element["id"])] = text_of(row["id"]);
            stored.push_back(std::move(row));
            ++position;
        }
        // With all new ids known, the links are rewritten. If "a" became u1 and "b" became u2, the
        // next_nodes ["b", "x"] of "a" are stored as ["u2"]: a reference to an id that no node
        // carried is dropped.
        for (std::size_t i = 0; i < stored.size(); ++i) {
            const Value element = object_or_empty(nodes[i]);
            Value next = Value::array();
            for (const auto& ref : array_or_empty(element.value("next_nodes", Value()))) {
                const std::string key = ref.is_string() ? ref.get<std::string>() : text_form(ref);
                if (ids.contains(key)) next.push_back(ids[key]);
            }
            // The config is passed through remap_ids with the same map, because a node's settings
            // can name other nodes as well.
            store::update_row(
                s, "workflow_nodes", stored[i]["id"],
                {{"next_nodes", next}, {"config", remap_ids(stored[i]["config"], ids)}});
        }
        return Value(text_of(w["id"]));
    });
    QV_INFO("[WorkflowTemplateService] Workflow " + text_of(id) + " made from template " +
            template_id);
    return id;
}

// Answers null for a malformed id without a query. No permission is checked here; update_template
// and delete_template do that on the row they get.
Value WorkflowTemplateService::get_template(const std::string& template_id) {
    const auto id = util::canonical_uuid(template_id);
    return id ? store::find_row(store::session(), "workflow_templates", *id) : Value();
}

// Stores the given fields as they come, except that a config_snapshot that is not an object
// becomes an empty one. Without a creator, created_by is stored as null.
Value WorkflowTemplateService::create_template(const Value& data,
                                               const std::optional<std::string>& created_by) {
    return store::write_unit(
        [&](store::Session& s) {
            return store::insert_row(
                s, "workflow_templates",
                {{"name", data.value("name", Value())},
                 {"description", data.value("description", Value())},
                 {"category", data.value("category", Value())},
                 {"config_snapshot", object_or_empty(data.value("config_snapshot", Value()))},
                 {"is_system", data.value("is_system", false) == true},
                 {"created_by", created_by ? Value(*created_by) : Value()}});
        },
        store::Retry::OnConflict, store::Begin::Deferred);
}

// Returns the row as read back after the write, or null when the template is missing or when it is
// a system template and the user is no global admin.
Value WorkflowTemplateService::update_template(const std::string& template_id, const Value& data,
                                               const std::string& user_id) {
    const Value t = get_template(template_id);
    if (t.is_null() || (t["is_system"] == true && !is_global_admin(user_id))) return nullptr;
    Value changes = Value::object();
    // Only these four columns can change, so is_system and created_by in the data are ignored. A
    // key that is present with null overwrites the column with null; an absent key leaves it
    // alone. With none of the four present nothing is written and the current row is returned.
    for (const char* key : {"name", "category", "description", "config_snapshot"})
        if (data.contains(key)) changes[key] = data[key];
    auto& s = store::session();
    store::write_unit(
        [&] {
            if (!changes.empty()) store::update_row(s, "workflow_templates", t["id"], changes);
        },
        store::Retry::OnConflict, store::Begin::Deferred);
    return store::find_row(s, "workflow_templates", t["id"]);
}

// Follows the same rule for system templates as update_template and answers false for a missing or
// refused one. Workflows made from the template stay as they are, since create_from_template
// copies the content and stores no reference to the template.
bool WorkflowTemplateService::delete_template(const std::string& template_id,
                                              const std::string& user_id) {
    const Value t = get_template(template_id);
    if (t.is_null() || (t["is_system"] == true && !is_global_admin(user_id))) return false;
    store::write_unit(
        [&](store::Session& s) {
            s.execute("DELETE FROM workflow_templates WHERE id = ?", {t["id"]});
        },
        store::Retry::OnConflict, store::Begin::Deferred);
    return true;
}

// Inserts the built-in templates not yet present, so it can run at every start. All inserts share
// one write unit, and a standard exception is reported as false instead of being passed on.
bool init_default_templates() {
    auto& s = store::session();
    std::cout << "[WorkflowTemplateService] 开始初始化系统工作流模板" << std::endl;
    try {
        // These counts live outside the unit; they stay right because the unit is run with
        // Retry::Never, as a second run would add to them again.
        int created = 0, skipped = 0;
        const auto& def = store::table_def("workflow_templates");
        // Run once at start-up; a failure is logged and answered.
        store::write_unit(
            [&] {
                for (const auto& t : default_templates()) {
                    const std::string name = t["name"];
                    // A template is recognised by its name among the system templates only, so a
                    // user's template of the same name does not block seeding. A row that exists
                    // is left untouched: a new text in default_templates does not reach it, and a
                    // renamed built-in is inserted beside the old one.
                    auto existing = store::select_rows(
                        s, "workflow_templates", "is_system = ? AND name = ?",
                        {store::encode_cell(*def.column("is_system"), true), name}, "", 1);
                    if (!existing.empty()) {
                        std::cout << "[WorkflowTemplateService] 模板已存在，跳过: " << name
                                  << std::endl;
                        ++skipped;
                        continue;
                    }
                    Value row = t;
                    row["is_system"] = true;
                    row["created_by"] = nullptr;
                    store::insert_row(s, "workflow_templates", row);
                    std::cout << "[WorkflowTemplateService] 创建模板: " << name << std::endl;
                    ++created;
                }
            },
            store::Retry::Never, store::Begin::Deferred);
        std::cout << "[WorkflowTemplateService] 初始化完成: 创建 " << created << " 个，跳过 "
                  << skipped << " 个" << std::endl;
        return true;
    } catch (const std::exception& e) {
        std::cout << "[WorkflowTemplateService] 初始化失败: " << e.what() << std::endl;
        return false;
    }
}

// ------------------------------------------------------------------ routes

namespace {

using web::route_kit::body_object;
using web::route_kit::caller_id;
using web::Request;
using web::Response;

// A whole number as a query text (blanks and a sign allowed), or nothing.
std::optional<long long> whole_text(const std::string& text) {
    const std::string t = web::route_kit::trim_text(text);
    // Skips one leading sign. If nothing follows it, as in "+" or in an empty text, the next test
    // answers nothing.
    std::size_t i = !t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0;
    // At most 18 characters, sign included, always fit a long long, whose largest value has 19
    // digits, so std::stoll below cannot throw for range.
    if (i == t.size() || t.size() > 18) return std::nullopt;
    for (std::size_t k = i; k < t.size(); ++k)
        if (t[k] < '0' || t[k] > '9') return std::nullopt;
    return std::stoll(t);
}

std::string lower_trim(std::string text) {
    text = web::route_kit::trim_text(text);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes of non-ASCII text can have.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

Response list_templates(Request& r) {
    std::optional<std::string> category;
    if (auto c = r.arg("category")) category = *c;
    std::optional<bool> is_system;
    if (auto v = r.arg("is_system")) {
        const std::string t = lower_trim(*v);
        // Without the parameter there is no filter at all, but once it is given each text other
        // than these four, "no" as well as a misspelling, asks for the templates that are not
        // system ones.
        is_system = t == "true" || t == "1" || t == "yes" || t == "on";
    }
    long long page = 1, per_page = 20;
    if (auto p = r.arg("page")) {
        auto n = whole_text(*p);
        if (!n) return web::error_response("pagination_parameters_integers", 400);
        page = *n;
    }
    if (auto p = r.arg("per_page")) {
        auto n = whole_text(*p);
        if (!n) return web::error_response("pagination_parameters_integers", 400);
        per_page = *n;
    }
    // Numbers out of range are corrected and not refused: page -3 becomes 1, per_page 0 becomes 1
    // and 500 becomes 100. Only text that is not a whole number gets the 400 above.
    page = std::max(page, 1LL);
    per_page = std::clamp(per_page, 1LL, 100LL);
    const Value out = WorkflowTemplateService::list_templates(category, is_system, page, per_page);
    return web::paginated_response(out["items"].get<std::vector<Value>>(), out["total"], page,
                                   per_page, "fetched_workflow_template_list_successfully");
}

Response save_template(Request& r) {
    const Value body = body_object(r);
    if (util::holds_nul(body)) return web::error_response("param_error", 400);
    const Value workflow_id = body.value("workflow_id", Value());
    // Empty text, false and 0 count as not given and get a 400. Another unusable value, such as 7
    // or a text that is no UUID, passes here, yields no id below and ends in the 403.
    if (workflow_id.is_null() || workflow_id == "" || workflow_id == false || workflow_id == 0)
        return web::error_response("provide_workflow_id", 400);
    const Value raw = body.value("name", Value());
    // A name that is not a string is turned into text, and null into an empty one. Blanks are
    // trimmed first, so a name of blanks only is refused and outer blanks do not count towards the
    // 200 characters.
    const std::string name = web::route_kit::trim_text(raw.is_null()     ? std::string()
                                                       : raw.is_string() ? raw.get<std::string>()
                                                                         : text_form(raw));
    if (name.empty()) return web::error_response("provide_template_name", 400);
    if (web::route_kit::char_count(name) > 200)
        return web::error_response("template_name_exceed_characters", 400);
    const Value description = body.value("description", Value());
    const Value category = body.value("category", Value());
    // Both fields may be absent or null, but are not converted like the name: a number here is
    // refused.
    if ((!description.is_null() && !description.is_string()) ||
        (!category.is_null() &&
         (!category.is_string() || web::route_kit::char_count(category.get<std::string>()) > 100)))
        return web::error_response("param_error", 400);
    const auto id = workflow_id.is_string() ? util::canonical_uuid(workflow_id.get<std::string>())
                                            : std::nullopt;
    const Value saved = id ? WorkflowTemplateService::save_as_template(*id, name, description,
                                                                       category, caller_id())
                           : Value();
    if (saved.is_null())
        return web::error_response(
            "failed_save_template_check_whether_workflow_exists_whether_permi", 403);
    return web::created_response({{"template_id", saved}}, "workflow_saved_template");
}

Response instantiate_template(Request& r) {
    const Value body = body_object(r);
    const Value table_id = body.value("table_id", Value());
    // Follows the same rule as workflow_id in save_template: empty values get this 400, a
    // malformed id the 403 further down.
    if (table_id.is_null() || table_id == "" || table_id == false || table_id == 0)
        return web::error_response("provide_table_id", 400);
    const auto id =
        table_id.is_string() ? util::canonical_uuid(table_id.get<std::string>()) : std::nullopt;
    Value made;
    // Only the validation error is handled here; its text, "param_error" from
    // create_from_template, serves as the message key of the 400. Other exceptions pass on to the
    // caller of the handler.
    try {
        made = id ? WorkflowTemplateService::create_from_template(r.params.at("template_id"), *id,
                                                                  caller_id())
                  : Value();
    } catch (const WorkflowValidationError& e) {
        return web::error_response(e.what(), 400);
    }
    if (made.is_null())
        return web::error_response(
            "failed_create_workflow_template_check_whether_template_table_exi", 403);
    return web::created_response({{"workflow_id", made}}, "workflow_created_template");
}

}  // namespace

void install_workflow_template_routes(web::Router& router, const std::string& prefix) {
    using access::jwt_required;
    router.get(prefix, jwt_required(list_templates));
    router.post(prefix, jwt_required(save_template));
    // The name template_id must be the same in the path, in the uuid_params list and in the
    // handler's params.at call, which throws std::out_of_range for an unknown name if params is a
    // standard map.
    router.post(prefix + "/<template_id>/instantiate",
                web::route_kit::uuid_params({"template_id"}, jwt_required(instantiate_template)));
}

}  // namespace quorvel::workflows
