/*
 * Resolves the link members of a record write into relation ids and stored record ids, then sets
 * the link rows from them. The header's check_value_links gathers the results of check_value_link
 * into a plan, and apply_value_links hands that plan to LinkService one link at a time. Checking
 * is not read-only: a field without a relation gets one there, before the record itself is
 * written.
 */
#include "links/value_links.h"

#include <algorithm>

#include "core/records.h"
#include "i18n/i18n.h"
#include "links/link_service.h"
#include "store/database.h"
#include "util/log.h"
#include "util/uuid.h"

namespace quorvel::links {

namespace {

using core::text_of;

std::string refusal_with_id(const char* key, const std::string& id) {
    return i18n::translate(key, Value::array({id}));
}

}  // namespace

std::vector<Value> link_fields_of_table(const std::string& table_id) {
    std::vector<Value> out;
    // A malformed id gives an empty list without a query.
    if (!util::is_uuid(table_id)) return out;
    for (const Value& f :
         store::select_rows(store::session(), "fields", "table_id = ?", {Value(table_id)}))
        if (is_link_type(f)) out.push_back(f);
    return out;
}

std::pair<ValueLink, std::optional<std::string>> check_value_link(const Value& field,
                                                                  const Value& given) {
    ValueLink link;
    link.field_id = text_of(field["id"]);
    if (!given.is_null() && !given.is_array()) return {link, "target_record_ids_array"};
    const Value config = core::json_or(field["config"], Value::object());
    // Config that is not an object becomes null here and is refused just below, so the later
    // config.value calls can rely on an object.
    const Value linked = config.is_object() ? config.value("linkedTableId", Value()) : Value();
    if (core::is_empty_value(linked)) return {link, "field_configuration_missing_linked_table_id"};
    const std::string linked_table = text_of(linked);
    Value relation = LinkService::get_link_relation_by_field(link.field_id, linked_table);
    if (relation.is_null()) {
        // A missing relationshipType becomes one_to_many, and bidirectional counts only as a real
        // boolean: the text "true" gives false.
        auto [created, reason] = LinkService::create_link_relation(
            {{"source_table_id", field["table_id"]},
             {"target_table_id", linked_table},
             {"source_field_id", link.field_id},
             {"target_field_id", nullptr},
             {"relationship_type", config.value("relationshipType", Value("one_to_many"))},
             {"bidirectional", config.value("bidirectional", Value(false)) == true}});
        if (created.is_null())
            return {link, i18n::translate("auto_link_creation_failed",
                                          Value::array({reason.value_or("")}))};
        relation = created;
    }
    link.relation_id = text_of(relation["id"]);
    const std::string target_table = text_of(relation["target_table_id"]);
    if (given.is_array()) {
        for (const Value& entry : given) {
            // An entry that is not a string is kept as its JSON text, so 42 fails the uuid test
            // and is named in the refusal.
            const std::string id = entry.is_string() ? entry.get<std::string>() : entry.dump();
            Value record = util::is_uuid(id)
                               ? store::find_row(store::session(), "records", Value(id))
                               : Value();
            if (record.is_null()) return {link, refusal_with_id("target_record_not_exist", id)};
            if (text_of(record["table_id"]) != target_table)
                return {link, refusal_with_id("target_record_not_in_target_table", id)};
            // Repeats are compared by the id as stored and the first position is kept: A, B, A
            // gives A, B.
            const std::string stored = text_of(record["id"]);
            if (std::find(link.targets.begin(), link.targets.end(), stored) == link.targets.end())
                link.targets.push_back(stored);
        }
    }
    // Counted after repeats are dropped, so A, A passes as one record.
    if (relation["relationship_type"] == "one_to_one" && link.targets.size() > 1)
        return {link, "one_one_link_link_one_record"};
    return {link, std::nullopt};
}

// Stops at the first refusal: if the second of three links fails, the first stays set and the
// third is not tried.
std::optional<std::string> apply_value_links(const std::string& record_id, const ValueLinks& plan,
                                             const std::optional<std::string>& user_id) {
    for (const ValueLink& link : plan) {
        auto [ok, message] =
            LinkService::update_link_values(link.relation_id, record_id, link.targets, user_id);
        if (!ok) {
            QV_WARNING("[LinkService] link values of record " + record_id +
                       " not set: " + message.value_or(""));
            // Null means success to the caller, so a failure without a message still needs a text.
            return message.value_or("operation_failed");
        }
    }
    return std::nullopt;
}

}  // namespace quorvel::links
