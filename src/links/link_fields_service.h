// Link fields as a whole: a link field with, for a two-way link, its inverse field in the
// target table and the forward and reverse relations; relationship-type changes on both sides.
// (The linked-records page and create-and-link are LinkService operations, links/link_service.h.)
//
//   Value r = links::create_link_field(table_id, {{"name", "Owner"}, {"target_table_id", b},
//                                                 {"relationship_type", "many_to_one"}}, user_id);
//   if (r["success"] != true) return web::error_response(r["error"], 400);
#pragma once

#include <optional>
#include <string>

#include "core/model.h"

namespace quorvel::links {

using core::Value;

// data: name, target_table_id, relationship_type, display_field_id, bidirectional (default
// true), description. Every check runs before anything is written, and the fields and
// relations are stored in one transaction. Answers {success, field, inverse_field,
// link_relation} or {success: false, error} (a key or a translated text).
Value create_link_field(const std::string& table_id, const Value& data,
                        const std::optional<std::string>& user_id = std::nullopt);

// Changes the type of the field's relation, of the reverse relation and of both fields'
// `relationshipType`. Answers {success, field, inverse_field}, {success, message} when the
// type is unchanged, or {success: false, error}.
Value update_link_field_relationship(const std::string& field_id,
                                     const Value& new_relationship_type,
                                     const std::optional<std::string>& user_id = std::nullopt);

// The checks of update_link_field_relationship without the change: null when the change may
// go ahead, else the answer the update would give ({success: false, error}, or {success: true,
// message} for an unchanged type).
Value check_link_field_relationship(const std::string& field_id,
                                    const Value& new_relationship_type);

// True when the caller holds at least `role` in the base of the table that the link field
// links to (a field without a linked table, or a missing table, answers false).
bool may_use_linked_table(const Value& field, const std::string& user_id, const std::string& role);

}  // namespace quorvel::links
