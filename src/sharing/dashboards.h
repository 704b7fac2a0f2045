// Dashboards of a base: a layout object and a widget list that the front end writes whole,
// and widgets stored as rows of their own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/model.h"

namespace quorvel::sharing {

using core::Value;

// Pass false for lists, where the widgets column would only add weight; the key is then missing
// from the result.
Value dashboard_to_dict(const Value& dashboard, bool include_widgets = true);
Value widget_to_dict(const Value& widget);

// Null, false or an empty list stands for a missing row. Roles are the caller's task.
struct DashboardService {
    static std::vector<Value> get_all_dashboards(const std::string& base_id);
    static Value get_dashboard(const std::string& id);
    static Value create_dashboard(const std::string& base_id, const Value& body,
                                  const std::string& user_id);
    // Keys missing from `body` keep their stored values.
    static Value update_dashboard(const std::string& id, const Value& body);
    static bool delete_dashboard(const std::string& id);
    // Without an order in `body`, the widget goes after the last one.
    static Value add_widget(const std::string& dashboard_id, const Value& body);
    static Value update_widget(const std::string& widget_id, const Value& body);
    static bool delete_widget(const std::string& widget_id);
    static Value get_widget(const std::string& widget_id);
    // The position in `entries` becomes the order, counted from 1.
    static std::vector<Value> batch_update_widgets(const std::string& dashboard_id,
                                                   const Value& entries);
    // Replaces only the members type, config and widgets that `layout` contains.
    static Value update_layout(const std::string& dashboard_id, const Value& layout);
    static Value set_default_dashboard(const std::string& id);
    // Without a name, or with an empty one, the copy's name is made from the source's.
    static Value duplicate_dashboard(const std::string& id, const std::string& user_id,
                                     const std::optional<std::string>& new_name = std::nullopt);
};

}  // namespace quorvel::sharing
