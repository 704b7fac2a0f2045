// The tables of a base: creation with the primary field and the default view, changes,
// order, copies and deletion, and the table -> base role check.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/model.h"

namespace quorvel::tables {

using core::Value;

struct TableService {
    static std::vector<Value> get_all_tables(const std::string& base_id);  // ascending order
    static Value get_table(const std::string& table_id);                   // the row, or null
    static Value get_table_by_id(const std::string& table_id) { return get_table(table_id); }
    // data: name, description, primary_field_name. The default view's texts are taken in the
    // current request language. Database failures propagate.
    static Value create_table(const std::string& base_id, const Value& data,
                              bool create_default_fields = true);
    static Value update_table(const std::string& table_id, const Value& data);  // null when missing
    // Deletes the table with its fields, records, views, public forms and every link relation
    // and link value whose source or target is the table.
    static bool delete_table(const std::string& table_id);
    static bool reorder_tables(const std::string& base_id, const Value& orders);
    static Value duplicate_table(const std::string& table_id,
                                 const std::optional<std::string>& new_name);
    static Value get_table_stats(const std::string& table_id);
    static bool check_permission(const std::string& table_id, const std::string& user_id,
                                 const std::string& least_role = "viewer");
};

// The next order in a base: highest + 1, and 1 when the base has no table or its highest is 0.
std::int64_t next_table_order(const std::string& base_id);

// Inserts a copy of `field` into the table `table_id`: every column as the source holds it, with
// the given options and config (no commit).
Value insert_field_copy(const Value& field, const Value& table_id, const Value& options,
                        const Value& config);

// Writes the `order` of each entry of `orders` (objects with `id_key` and `order`) into the rows
// of `table` whose `parent_column` is `parent_id`, in one transaction; entries without an id or
// an order are skipped. False when anything fails (logged with `log_prefix`): nothing is
// written then.
bool write_orders(const char* table, const char* id_key, const char* parent_column,
                  const std::string& parent_id, const Value& orders, const std::string& log_prefix);

// Deletes every link value whose source or target record belongs to one of the tables, then every
// link relation whose source or target table is one of them (no commit).
void delete_links_of_tables(const std::vector<std::string>& table_ids);

}  // namespace quorvel::tables
