// Views of a table: their stored presentation settings (filters, sorts, groups, columns, form
// settings), order, default flag and copies. The server keeps the settings as given and never
// evaluates them; the record tree of a view with a parent field is built from the records.
//
//   Value v = tables::ViewService::create_view(table_id, "Board", "kanban");
//   tables::ViewService::update_view(v, {{"filters", Value::array()}});
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/model.h"

namespace quorvel::tables {

using core::Value;

// The ViewType values.
const std::vector<std::string>& view_types();
// The seven members of a request's `config` that make a form view's stored settings.
const std::vector<std::string>& view_form_keys();

struct ViewService {
    // The table's views in ascending order.
    static std::vector<Value> get_table_views(const std::string& table_id);
    // Stores and commits a view. A type outside ViewType becomes "table"; the order is one more
    // than the table's highest (1 when it has none or the highest is 0).
    static Value create_view(const std::string& table_id, const Value& name,
                             const std::string& view_type = "grid", const Value& filters = Value(),
                             const Value& sorts = Value(), const Value& group_bys = Value(),
                             const Value& parent_field_id = Value());
    static Value get_view_by_id(const std::string& view_id);  // the row, or null
    // Applies the keys of `changes` (name, filters, sorts, group_bys, group_config, ...) and
    // commits; answers the stored row.
    static Value update_view(const Value& view, const Value& changes);
    // False for a default view, or when the deletion fails (rolled back).
    static bool delete_view(const Value& view);
    static Value duplicate_view(const Value& view,
                                const std::optional<std::string>& new_name = std::nullopt);
    // Gives each listed view of the table its order in one transaction.
    static void reorder_views(const std::string& table_id, const Value& view_orders);
    // Clears every default flag of the table and sets the view's, in one transaction.
    static Value set_default_view(const std::string& table_id, const std::string& view_id);
};

}  // namespace quorvel::tables
