/*
 * Creates link fields, singly or as a pair across two tables, and changes the relationship type on
 * both sides of a pair. Creation checks its input first, then one write unit stores the field, the
 * optional inverse field and a link_relations row for each direction; announcements go out once
 * that unit has returned. A type change has two stages: a plan that loads the rows and throws
 * refusals, shared with the check-only entry point, and a write step that carries the new type to
 * the relations and field configs. Creation reports a refusal as a value with success false,
 * whereas a type change throws it, so callers handle the two differently.
 */
#include "links/link_fields_service.h"

#include "core/fields.h"
#include "core/views.h"
#include "i18n/i18n.h"
#include "links/link_service.h"
#include "realtime/collaboration.h"
#include "store/database.h"
#include "store/unit_of_work.h"
#include "tables/field_service.h"
#include "tables/permissions.h"
#include "tables/table_service.h"
#include "util/log.h"
#include "util/time.h"
#include "util/uuid.h"
#include "web/errors.h"
#include "web/route_kit.h"

namespace quorvel::links {

namespace {

using core::string_or_empty;

// Flask-like truthiness of a body member: absent gives the fallback.
bool flag(const Value& data, const char* key, bool fallback) {
    // An explicit null is false and does not take the fallback: with a fallback of true, a body
    // without the key gives true, while {"bidirectional": null} gives false.
    if (!data.contains(key) || data[key].is_null()) return data.contains(key) ? false : fallback;
    return !core::is_empty_value(data[key]);
}

Value failure(const std::string& error) {
    return {{"success", false}, {"error", error}};
}

// A refused relationship-type change: the key (or translated text), answered with 400.
web::Refusal refusal(const std::string& error) {
    return web::Refusal(error, 400);
}

void broadcast_field_created(const Value& table, const Value& field,
                             const std::optional<std::string>& user_id) {
    // Announcing is best effort. The write unit has already returned by now, so an exception of
    // any kind is swallowed here; letting it out would make create_link_field report a finished
    // creation as failed.
    try {
        realtime::CollaborationService::broadcast_if_enabled(
            "data:field_created", string_or_empty(table["base_id"]),
            {{"table_id", table["id"]},
             {"field", field},
             {"changed_by", user_id ? Value(*user_id) : Value()},
             {"timestamp", util::iso_now_utc() + "+00:00"}});
    } catch (...) {
    }
}

Value insert_relation(const Value& source_table, const Value& target_table,
                      const Value& source_field, const Value& target_field, const std::string& type,
                      bool bidirectional) {
    // One row describes one direction. A two-way link therefore needs two calls, the second with
    // tables and fields swapped and the inverse type; for a one-way link target_field is null.
    Value relation = store::insert_row(store::session(), "link_relations",
                                       {{"source_table_id", source_table},
                                        {"target_table_id", target_table},
                                        {"source_field_id", source_field},
                                        {"target_field_id", target_field},
                                        {"relationship_type", type},
                                        {"bidirectional", bidirectional}});
    QV_INFO("[LinkService] 创建关联关系: " + string_or_empty(relation["id"]) +
            ", source_table=" + string_or_empty(source_table) + ", target_table=" + string_or_empty(target_table));
    return relation;
}

}  // namespace

bool may_use_linked_table(const Value& field, const std::string& user_id, const std::string& role) {
    const std::string linked = linked_table_id(field);
    // A field without a linked table is denied before the permission check, so an empty table id
    // is never looked up.
    if (linked.empty()) return false;
    return tables::TableService::check_permission(linked, user_id, role);
}

Value create_link_field(const std::string& table_id, const Value& data,
                        const std::optional<std::string>& user_id) {
    const Value target_id = data.value("target_table_id", Value());
    const bool bidirectional = flag(data, "bidirectional", true);
    // The default applies only when the member is absent. A value that is no string is turned into
    // text and left to the type check below, which refuses it by that text.
    const Value type_value = data.value("relationship_type", Value("one_to_many"));
    const std::string type =
        type_value.is_string() ? type_value.get<std::string>() : core::value_text(type_value);
    QV_INFO("[LinkService] create_link_field 调用参数: table_id=" + table_id +
            ", target_table_id=" + core::value_text(target_id) + ", relationship_type=" + type +
            ", bidirectional=" + (bidirectional ? "True" : "False"));

    // Every check before the first write: a refusal leaves nothing behind.
    Value source = tables::TableService::get_table(table_id);
    if (source.is_null()) return failure("source_table_does_not_exist");
    // A target id that is no string is not converted; it leaves target null and is answered like a
    // table that does not exist.
    Value target = target_id.is_string()
                       ? tables::TableService::get_table(target_id.get<std::string>())
                       : Value();
    if (target.is_null()) return failure("target_table_does_not_exist");
    if (!LinkService::is_relationship_type(type))
        return failure(i18n::translate("invalid_link_type", Value::array({type})));
    // The ids come from the two rows just read, not from the request. The message is optional, so
    // value_or puts an empty text into the translated refusal when there is none.
    auto [conflict, message] = LinkService::check_relationship_conflict(
        string_or_empty(source["id"]), string_or_empty(target["id"]), type);
    if (conflict)
        return failure(
            i18n::translate("link_relationship_conflict", Value::array({message.value_or("")})));

    const std::string inverse = LinkService::get_inverse_relationship_type(type);
    auto& s = store::session();
    try {
        // A refusal of either field rolls the unit back and is answered as it is.
        Value made_link = store::write_unit(
            [&]() -> Value {
                // Both fields or neither: a refusal undoes what the unit wrote so far.
                auto refused = [&](const web::Refusal& e) {
                    // After a refusal the lambda returns an ordinary value, so write_unit sees no
                    // exception. This explicit rollback is what removes the first field when the
                    // second one is refused.
                    s.rollback();
                    return Value{{"success", false}, {"error", e.message()}};
                };
                // There is no inverseFieldId yet, because the inverse field can only be created
                // after this one has an id. It is added to the stored config further down.
                Value config = {{"linkedTableId", target["id"]},
                                {"relationshipType", type},
                                {"displayFieldId", data.value("display_field_id", Value())},
                                {"bidirectional", bidirectional}};
                // Name and description fall back differently: an empty name is replaced by the
                // default, while an empty description is kept and only an absent or null one
                // becomes empty text.
                Value body = {
                    {"type", "link_to_record"},
                    {"name", data.contains("name") && !core::is_empty_value(data["name"])
                                 ? data["name"]
                                 : Value("关联字段")},
                    {"description", data.contains("description") && !data["description"].is_null()
                                        ? data["description"]
                                        : Value("")},
                    {"config", config}};
                Value field;
                // Only web::Refusal is answered here with its own message. Other exceptions leave
                // the lambda and reach the outer handler, which answers with the general error
                // key.
                try {
                    field = tables::FieldService::create_field(string_or_empty(source["id"]), body,
                                                               user_id);
                } catch (const web::Refusal& e) {
                    return refused(e);
                }
                Value inverse_field;
                if (bidirectional) {
                    QV_INFO("[LinkService] 创建反向关联字段: 原始类型=" + type +
                            ", 反向类型=" + inverse);
                    const Value table_name = Value::object({{"table", source["name"]}});
                    // The mirror image of the first field: it links back to the source table,
                    // carries the inverse type and shows the source's primary field. It can name
                    // its counterpart at once, since the first field already has its id.
                    Value inverse_body = {
                        {"type", "link_to_record"},
                        // Cut to what a field name holds: the source table's name may fill it
                        // alone.
                        {"name", web::route_kit::cut_text(
                                     i18n::translate("inverse_link_field_name", table_name), 100)},
                        {"description",
                         i18n::translate("inverse_link_field_description", table_name)},
                        {"config",
                         {{"linkedTableId", source["id"]},
                          {"relationshipType", inverse},
                          {"displayFieldId", source.value("primary_field_id", Value())},
                          {"bidirectional", true},
                          {"inverseFieldId", field["id"]}}}};
                    try {
                        inverse_field = tables::FieldService::create_field(
                            string_or_empty(target["id"]), inverse_body, user_id);
                    } catch (const web::Refusal& e) {
                        return refused(e);
                    }
                    // Closes the circle between the two fields. The config is read back from the
                    // stored row and extended, so whatever create_field saved in it is kept;
                    // writing the local config again could drop that.
                    Value stored = store::find_row(s, "fields", field["id"]);
                    Value stored_config =
                        stored["config"].is_object() ? stored["config"] : Value::object();
                    stored_config["inverseFieldId"] = inverse_field["id"];
                    store::update_row(s, "fields", field["id"], {{"config", stored_config}});
                }
                // For a one-way link inverse_field is still null, and the relation is stored with
                // a null target field. update_link_field_relationship tests for exactly that
                // before it touches the other side.
                Value forward = insert_relation(
                    source["id"], target["id"], field["id"],
                    inverse_field.is_null() ? Value() : inverse_field["id"], type, bidirectional);
                if (!inverse_field.is_null()) {
                    // The reverse row swaps tables and fields: if the forward row goes from field
                    // F to field G, this one goes from G to F with the inverse type. A later type
                    // change finds it by that swapped pair.
                    insert_relation(target["id"], source["id"], inverse_field["id"], field["id"],
                                    inverse, true);
                    QV_INFO("[LinkService] 创建反向关联关系成功: source_field=" +
                            string_or_empty(inverse_field["id"]) + ", type=" + inverse);
                }
                return {{"success", true},
                        {"field", field},
                        {"inverse_field", inverse_field},
                        {"link_relation", core::link_relation_to_dict(s, forward)}};
            },
            store::Retry::Never);
        // A refused creation was rolled back, so it is returned before any announcement is sent.
        if (made_link.value("success", false) != true) return made_link;
        broadcast_field_created(source, made_link["field"], user_id);
        // The inverse field is announced with the target table's row, because the broadcast takes
        // both base and table id from it, and the target may lie in another base than the source.
        if (!made_link["inverse_field"].is_null())
            broadcast_field_created(target, made_link["inverse_field"], user_id);
        return made_link;
    } catch (const std::exception& e) {
        // The unit rolled back what it wrote; a caller's atomic unit (a base copy) goes on.
        QV_ERROR(std::string("[LinkService] 创建关联字段失败: ") + e.what());
        // The exception's text goes to the log only; the caller gets a general key.
        return failure("failed_create_link_field_try_again_later");
    }
}

namespace {

// A relationship-type change that passed its checks.
struct RelationshipChange {
    bool unchanged = false;  // the relation already has the given type: nothing to change
    Value field, relation;
    std::string old_type, new_type;
};

// Refusals throw web::Refusal with the key (or translated text), 400.
RelationshipChange plan_relationship_change(const std::string& field_id,
                                            const Value& new_relationship_type) {
    RelationshipChange c;
    auto& s = store::session();
    // A malformed id is treated as a missing field and never becomes a query parameter.
    c.field = util::is_uuid(field_id) ? store::find_row(s, "fields", field_id) : Value();
    if (c.field.is_null()) throw refusal("field_does_not_exist");
    if (!is_link_type(c.field)) throw refusal("field_not_link_type");
    c.relation = LinkService::get_link_relation_by_field(string_or_empty(c.field["id"]));
    if (c.relation.is_null()) throw refusal("link_relation_does_not_exist");
    c.old_type = string_or_empty(c.relation["relationship_type"]);
    c.new_type = new_relationship_type.is_string() ? new_relationship_type.get<std::string>()
                                                   : core::value_text(new_relationship_type);
    // Comes before the type and conflict checks, so sending the current type again succeeds
    // without either. The value must be a real string; text converted from another kind does not
    // count as equal.
    if (new_relationship_type.is_string() && c.new_type == c.old_type) {
        c.unchanged = true;
        return c;
    }
    if (!LinkService::is_relationship_type(c.new_type))
        throw refusal(i18n::translate("invalid_link_type", Value::array({c.new_type})));
    // Unlike at creation, the field already exists, so its own id is passed along with the tables
    // and the new type.
    auto [conflict, message] = LinkService::check_relationship_conflict(
        string_or_empty(c.relation["source_table_id"]), string_or_empty(c.relation["target_table_id"]), c.new_type,
        string_or_empty(c.field["id"]));
    if (conflict)
        throw refusal(
            i18n::translate("link_relationship_conflict", Value::array({message.value_or("")})));
    return c;
}

}  // namespace

void check_link_field_relationship(const std::string& field_id,
                                   const Value& new_relationship_type) {
    // The returned plan is dropped on purpose: the outcome is whether this throws.
    plan_relationship_change(field_id, new_relationship_type);
}

RelationshipUpdate update_link_field_relationship(const std::string& field_id,
                                                  const Value& new_relationship_type,
                                                  const std::optional<std::string>& user_id) {
    (void)user_id;  // accepted; the change is not attributed
    // Planning stays outside the try block. Inside it, a refusal such as field_not_link_type would
    // be caught as a std::exception and replaced by the general failure key.
    RelationshipChange c = plan_relationship_change(field_id, new_relationship_type);
    if (c.unchanged) return {};
    auto& s = store::session();
    const Value& field = c.field;
    const Value& relation = c.relation;
    const std::string& new_type = c.new_type;
    const std::string& old_type = c.old_type;
    try {
        // Part of the caller's transaction when one is open (the link field's whole update).
        const Value inverse_field = store::write_within([&]() -> Value {
            store::update_row(s, "link_relations", relation["id"],
                              {{"relationship_type", new_type}});
            // A field with an empty config is left as it is; the relation row alone then carries
            // the new type.
            if (!core::is_empty_value(field["config"])) {
                Value config = field["config"];
                config["relationshipType"] = new_type;
                store::update_row(s, "fields", field["id"], {{"config", config}});
            }
            Value inverse_row;
            // The other side is changed only for a two-way relation that names a target field. The
            // inverse type is derived from the new type, not from what the other side holds now.
            if (relation.value("bidirectional", false) == true &&
                !relation["target_field_id"].is_null()) {
                const std::string inverse = LinkService::get_inverse_relationship_type(new_type);
                inverse_row = store::find_row(s, "fields", relation["target_field_id"]);
                if (!inverse_row.is_null() && !core::is_empty_value(inverse_row["config"])) {
                    Value config = inverse_row["config"];
                    config["relationshipType"] = inverse;
                    store::update_row(s, "fields", inverse_row["id"], {{"config", config}});
                }
                // The reverse relation has no direct reference from the forward one, so it is
                // found by the swapped field pair that create_link_field wrote. When none exists,
                // the rest of the change still stands.
                auto reverse = store::select_rows(
                    s, "link_relations", "source_field_id = ? AND target_field_id = ?",
                    {relation["target_field_id"], relation["source_field_id"]}, "", 1);
                if (!reverse.empty())
                    store::update_row(s, "link_relations", reverse.front()["id"],
                                      {{"relationship_type", inverse}});
            }
            // This row was read before its config changed. It serves only to tell whether there is
            // an inverse field and which id it has.
            return inverse_row;
        });
        QV_INFO("[LinkService] 更新关联字段关系类型: field=" + field_id + ", " + old_type + " -> " +
                new_type);
        RelationshipUpdate out;
        out.changed = true;
        // Both fields are read again for the answer, because c.field and inverse_field still hold
        // the configs from before the update.
        out.field = core::field_to_dict(store::find_row(s, "fields", field["id"]));
        if (!inverse_field.is_null())
            out.inverse_field =
                core::field_to_dict(store::find_row(s, "fields", inverse_field["id"]));
        return out;
    } catch (const std::exception& e) {
        // The rollback comes before the refusal is thrown, so the caller does not go on with a
        // half-changed pair. It also ends a transaction the caller had open, whose earlier writes
        // are lost with it.
        store::rollback_quietly();
        QV_ERROR(std::string("[LinkService] 更新关联字段关系类型失败: ") + e.what());
        throw refusal("failed_update_link_relation_type_try_again_later");
    }
}

}  // namespace quorvel::links
