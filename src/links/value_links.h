// Link fields written through the plain record values (record create and update, one or a
// batch): their members are checked as the link routes check a link edit, written as the
// canonical id lists, and the link rows (with the reverse side of a two-way link) are set in
// step once the record is stored.
//
//   auto [plan, refusal] = links::check_value_links(table_id, values);   // before the write
//   if (refusal) return bad_request(*refusal);
//   ... write the record ...
//   links::apply_value_links(record_id, plan, user_id);
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model.h"

namespace quorvel::links {

using core::Value;

struct ValueLink {
    std::string field_id;
    std::string relation_id;
    std::vector<std::string> targets;  // ids of records of the linked table, as stored, no repeats
};
using ValueLinks = std::vector<ValueLink>;

// The link fields (link_to_record, link) of a table.
std::vector<Value> link_fields_of_table(const std::string& table_id);

// One link field's member of a record write: null or an empty value clears the links; else it
// must be a list of ids of records of the field's linked table (at most one for a one-to-one
// relation). The field's relation is created when it has none, as the link route does.
// Answers the link, or the refusal (a message key or translated text) the link route gives.
std::pair<ValueLink, std::optional<std::string>> check_value_link(const Value& field,
                                                                  const Value& given);

// Checks every member of `values` that is keyed by a link field of the table and replaces it
// by the checked id list. `values` is any JSON object type.
template <class Json>
std::pair<ValueLinks, std::optional<std::string>> check_value_links(const std::string& table_id,
                                                                    Json& values) {
    ValueLinks plan;
    if (!values.is_object()) return {plan, std::nullopt};
    std::vector<Value> fields;
    bool loaded = false;
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (!loaded) {
            fields = link_fields_of_table(table_id);
            loaded = true;
        }
        if (fields.empty()) break;
        for (const Value& field : fields) {
            if (!field["id"].is_string() || field["id"].get<std::string>() != it.key()) continue;
            auto [link, refusal] = check_value_link(field, Value(it.value()));
            if (refusal) return {{}, refusal};
            Json list = Json::array();
            for (const auto& id : link.targets) list.push_back(id);
            it.value() = std::move(list);
            plan.push_back(std::move(link));
            break;
        }
    }
    return {plan, std::nullopt};
}

// Sets the link rows of the stored record to the checked lists (committing each). Answers the
// link service's refusal when a list no longer passes (a record deleted meanwhile).
std::optional<std::string> apply_value_links(const std::string& record_id, const ValueLinks& plan,
                                             const std::optional<std::string>& user_id);

}  // namespace quorvel::links
