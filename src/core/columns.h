// Short column builders shared by the table declarations of the data model.
#pragma once

#include <string>
#include <vector>

#include "store/schema.h"

namespace quorvel::core::cols {

using store::ColumnDef;
using store::ColumnType;

// Like the other builders here, it returns a ColumnDef by value, so a table declaration can chain
// further rules onto the result, as in uuid("base_id").not_null().
inline ColumnDef id() {
    return store::col("id", ColumnType::Uuid).pk().new_uuid();
}
inline ColumnDef uuid(std::string name) {
    return store::col(std::move(name), ColumnType::Uuid);
}
inline ColumnDef str(std::string name, int length) {
    return store::col(std::move(name), ColumnType::String, length);
}
inline ColumnDef text(std::string name) {
    return store::col(std::move(name), ColumnType::Text);
}
inline ColumnDef integer(std::string name) {
    return store::col(std::move(name), ColumnType::Integer);
}
inline ColumnDef boolean(std::string name) {
    return store::col(std::move(name), ColumnType::Boolean);
}
inline ColumnDef json(std::string name) {
    return store::col(std::move(name), ColumnType::Json);
}
inline ColumnDef compat_json(std::string name) {
    return store::col(std::move(name), ColumnType::CompatJson);
}
inline ColumnDef time(std::string name) {
    return store::col(std::move(name), ColumnType::DateTime);
}
inline ColumnDef created_at() {
    return time("created_at").not_null().now();
}
// now() gives a fresh row its time, so not_null() holds from the insert on; on_update() is what
// sets this column apart from created_at().
inline ColumnDef updated_at() {
    return time("updated_at").not_null().now().on_update();
}
// A native enumerated type on PostgreSQL, text as long as the longest label elsewhere.
inline ColumnDef enumeration(std::string name, std::string type_name,
                             std::vector<std::string> labels) {
    // The type name and labels are set on the finished definition, with the labels in the order
    // given. Nullability and default stay with the caller, who chains them on the result; a
    // default has to be one of the labels.
    ColumnDef c = store::col(std::move(name), ColumnType::Enum);
    c.enum_name = std::move(type_name);
    c.enum_labels = std::move(labels);
    return c;
}

}  // namespace quorvel::core::cols
