// Link relations and link values: one relation per direction of a link field, one link value
// per linked pair and direction, and a copy of the linked ids in the source record's values
// under the link field's id. Two-way links keep the reverse relation, the reverse link values
// and the paired field's id lists in step.
//
//   auto [ok, message] = links::LinkService::update_link_values(relation_id, record_id, {b, c});
//   if (!ok) return web::error_response(*message, 400);   // message already translated
//   Value view = links::LinkService::get_record_links(record_id);   // cached 300 s
//
// Operations that refuse answer (no result, translated message); an unexpected failure rolls
// the session back, is logged and is rethrown.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/link_settings.h"
#include "core/model.h"
#include "core/record_locks.h"

namespace quorvel::links {

using core::Value;
using Message = std::optional<std::string>;

// The link field settings and record locks live below the table engine; the link layer names
// them as its own.
using core::is_link_type;
using core::link_setting;
using core::linked_table_id;
using core::lock_records;
using core::lock_records_settled;
using core::lock_records_with_links;

struct LinkService {
    static constexpr const char* CACHE_PREFIX = "link:";
    static constexpr int CACHE_TTL = 300;

    // "link:record:{record_id}:links" and "link:field:{field_id}:relation".
    static std::string record_links_key(const std::string& record_id);
    static std::string field_relation_key(const std::string& field_id);
    static void invalidate_record_links_cache(const std::string& record_id);
    static void invalidate_field_relation_cache(const std::string& field_id);
    static void invalidate_all_record_links_cache();

    static std::string get_inverse_relationship_type(const std::string& type);
    static bool is_relationship_type(const std::string& type);

    // (conflict, message)
    static std::pair<bool, Message> check_relationship_conflict(
        const std::string& source_table_id, const std::string& target_table_id,
        const std::string& relationship_type, const std::optional<std::string>& exclude_field_id = std::nullopt);

    // data: source_table_id, target_table_id, source_field_id, target_field_id?,
    // relationship_type?, bidirectional?. Answers the relation row. An existing relation of the
    // same source field and target table is answered as it is.
    static std::pair<Value, Message> create_link_relation(const Value& data);
    static std::pair<Value, Message> update_link_relation(const std::string& link_relation_id, const Value& data);
    static std::pair<bool, Message> delete_link_relation(const std::string& link_relation_id);

    // The relation row, or null.
    static Value get_link_relation_by_field(const std::string& field_id,
                                            const std::optional<std::string>& target_table_id = std::nullopt);
    static Value get_link_relation_by_id(const std::string& link_relation_id);
    static std::vector<Value> get_table_link_relations(const std::string& table_id);

    // [{id, primary_value[, values, created_at, updated_at]}]
    static std::pair<Value, Message> get_linked_records(const std::string& link_relation_id,
                                                        const std::string& source_record_id,
                                                        bool include_record_data = false);

    // Sets the complete list of targets of one source record under one relation (commits).
    static std::pair<bool, Message> update_link_values(const std::string& link_relation_id,
                                                       const std::string& source_record_id,
                                                       const std::vector<std::string>& target_record_ids,
                                                       const std::optional<std::string>& updated_by = std::nullopt);
    // Like update_link_values, the new list (of record ids as stored) worked out from the current
    // one once the records concerned are locked, so that a list read earlier never undoes a link
    // another request made in between. `targets` may be called more than once.
    using TargetsFrom =
        std::function<std::vector<std::string>(const std::vector<std::string>& current)>;
    static std::pair<bool, Message> edit_link_values(
        const std::string& link_relation_id, const std::string& source_record_id,
        const TargetsFrom& targets, const std::optional<std::string>& updated_by = std::nullopt);
    static std::pair<bool, Message> sync_bidirectional_link(const std::string& link_relation_id);
    static std::pair<bool, Message> validate_link_constraint(const std::string& link_relation_id,
                                                             const std::string& source_record_id,
                                                             const std::string& target_record_id);
    // Every link value in which the record is source or target (no commit).
    static bool delete_record_links(const std::string& record_id);
    static std::pair<bool, Message> delete_link_value_by_target(
        const std::string& link_relation_id, const std::string& source_record_id,
        const std::string& target_record_id, const std::optional<std::string>& updated_by = std::nullopt);

    // ---------------------------------------------------------------- link reads
    // The link view of a record: field id -> entries (outgoing, then incoming of two-way
    // relations), cached under record_links_key for CACHE_TTL seconds.
    static Value get_record_links(const std::string& record_id, bool use_cache = true);
    // record id -> field id -> linked ids (no repeats), from the link rows, in two queries.
    static Value batch_get_record_link_ids(const std::vector<std::string>& record_ids);
    // The same for a page of records, without building a JSON object: every given id is a key
    // (with no fields when it has no links).
    using FieldLinkIds = std::unordered_map<std::string, std::vector<Value>>;
    static std::unordered_map<std::string, FieldLinkIds> record_link_ids(
        const std::vector<std::string>& record_ids);
    using FieldMemo = std::unordered_map<std::string, Value>;
    // The display text of a linked record seen through link field `field_id`.
    static std::string get_link_display_value(const Value& target_record, const std::string& field_id,
                                              FieldMemo& memo);
    static std::string format_select_display_value(const Value& raw_value, const Value& field);

    // ---------------------------------------------------------------- linked records of a field
    // {records, fields, total, page, per_page, link_relation}
    static std::pair<Value, Message> get_linked_records_detail(const std::string& record_id,
                                                               const std::string& field_id, long long page = 1,
                                                               long long per_page = 50,
                                                               const std::optional<std::string>& keyword = std::nullopt);
    // {record, link_value}
    static std::pair<Value, Message> create_and_link_record(const std::string& source_record_id,
                                                            const std::string& field_id, const Value& values,
                                                            const std::optional<std::string>& user_id = std::nullopt);
};

}  // namespace quorvel::links
