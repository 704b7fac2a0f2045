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

// What a relationship-type change did: nothing when the relation already had the type.
struct RelationshipUpdate {
    bool changed = false;
    Value field;          // the field's representation, when changed
    Value inverse_field;  // the inverse field's, when there is one
};

// Changes the type of the field's relation, of the reverse relation and of both fields'
// `relationshipType`. A missing field, a field that is no link, a missing relation, an unknown
// type, a conflict with the tables' other links and a failure of the store throw web::Refusal
// with the key (or translated text), 400; the store failure rolls the session back.
RelationshipUpdate update_link_field_relationship(
    const std::string& field_id, const Value& new_relationship_type,
    const std::optional<std::string>& user_id = std::nullopt);

// The checks of update_link_field_relationship without the change: throws the refusal the
// update would throw, returns when the change may go ahead (or changes nothing).
void check_link_field_relationship(const std::string& field_id, const Value& new_relationship_type);

// True when the caller holds at least `role` in the base of the table that the link field
// links to (a field without a linked table, or a missing table, answers false).
bool may_use_linked_table(const Value& field, const std::string& user_id, const std::string& role);

}  // namespace quorvel::links
