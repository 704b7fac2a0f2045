#include "store/record_upkeep.h"

#include <initializer_list>
#include <string_view>

namespace quorvel::store {

namespace {

// Text joined from pieces, appended one after the other.
std::string join(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (std::string_view p : pieces) out.append(p);
    return out;
}

// Inserts the attachment ids of the rows of `source`, a query giving `rid` (a record's id),
// `rvalues` (its values) and `fid` (the id of one of its table's attachment fields). The member
// under the field's id is a list of items or one item; an item is an object whose `id` is a
// text, or a text. Anything else holds no id.
std::string insert_items(Dialect d, const std::string& source) {
    std::string items;
    if (d == Dialect::SQLite) {
        const std::string_view member = "'$.\"' || s.fid || '\"'";
        items =
            join({"SELECT s.rid, s.fid, CASE e.type WHEN 'text' THEN e.value WHEN 'object' "
                  "THEN (CASE json_type(e.value, '$.id') WHEN 'text' THEN "
                  "json_extract(e.value, '$.id') END) END AS aid FROM (",
                  source, ") AS s, json_each(CASE json_type(s.rvalues, ", member,
                  ") WHEN 'array' THEN json_extract(s.rvalues, ", member,
                  ") ELSE json_array(json_extract(s.rvalues, ", member,
                  ")) END) AS e WHERE json_type(s.rvalues, ", member, ") IS NOT NULL"});
    } else {
        const std::string_view member = "s.rvalues -> s.fid::text";
        items =
            join({"SELECT s.rid, s.fid, CASE json_typeof(e.item) WHEN 'string' THEN "
                  "e.item #>> '{}' WHEN 'object' THEN CASE json_typeof(e.item -> 'id') WHEN "
                  "'string' THEN e.item ->> 'id' END END AS aid FROM (",
                  source, ") AS s CROSS JOIN LATERAL json_array_elements(CASE json_typeof(", member,
                  ") WHEN 'array' THEN ", member, " ELSE json_build_array(", member,
                  ") END) AS e(item) WHERE json_typeof(s.rvalues) = 'object' AND ", member,
                  " IS NOT NULL AND strpos(e.item::text, '\\u0000') = 0"});
    }
    return join(
        {"INSERT INTO record_attachments (record_id, field_id, attachment_id) SELECT rid, "
         "fid, aid FROM (",
         items, ") AS items WHERE aid IS NOT NULL"});
}

// The attachment fields of the table of the record NEW. On SQLite the values are checked once
// an attachment field is found: a condition naming no table would be checked before any field
// is looked at, reading the values of every record written, whatever its table holds.
std::string new_record_source(Dialect d) {
    return join(
        {"SELECT NEW.id AS rid, NEW.\"values\" AS rvalues, f.id AS fid FROM fields f "
         "WHERE f.table_id = NEW.table_id AND f.type = 'attachment'",
         d == Dialect::SQLite
             ? " AND CASE WHEN f.id IS NOT NULL THEN json_valid(NEW.\"values\") END"
             : ""});
}

// The records of the table of the field NEW, when it is an attachment field.
std::string new_field_source(Dialect d) {
    return join(
        {"SELECT r.id AS rid, r.\"values\" AS rvalues, NEW.id AS fid FROM records r "
         "WHERE r.table_id = NEW.table_id AND NEW.type = 'attachment'",
         d == Dialect::SQLite ? " AND json_valid(r.\"values\")" : ""});
}

}  // namespace

std::vector<std::string> record_upkeep_sql(Dialect d) {
    if (d == Dialect::SQLite) {
        const std::string record_items = insert_items(d, new_record_source(d));
        return {
            "DROP TRIGGER IF EXISTS qv_records_inserted",
            join({"CREATE TRIGGER qv_records_inserted AFTER INSERT ON records BEGIN ", record_items,
                  "; END"}),
            "DROP TRIGGER IF EXISTS qv_records_updated",
            join({"CREATE TRIGGER qv_records_updated AFTER UPDATE OF \"values\", table_id ON "
                  "records BEGIN DELETE FROM record_attachments WHERE record_id = OLD.id; ",
                  record_items, "; END"}),
            "DROP TRIGGER IF EXISTS qv_records_deleted",
            "CREATE TRIGGER qv_records_deleted AFTER DELETE ON records BEGIN DELETE FROM "
            "record_attachments WHERE record_id = OLD.id; END",
            "DROP TRIGGER IF EXISTS qv_fields_retyped",
            join({"CREATE TRIGGER qv_fields_retyped AFTER UPDATE OF type, table_id ON fields WHEN "
                  "OLD.type IS NOT NEW.type OR OLD.table_id IS NOT NEW.table_id BEGIN DELETE FROM "
                  "record_attachments WHERE field_id = OLD.id; ",
                  insert_items(d, new_field_source(d)), "; END"}),
            "DROP TRIGGER IF EXISTS qv_fields_deleted",
            "CREATE TRIGGER qv_fields_deleted AFTER DELETE ON fields BEGIN DELETE FROM "
            "record_attachments WHERE field_id = OLD.id; END",
        };
    }
    return {
        join({"CREATE OR REPLACE FUNCTION qv_records_upkeep() RETURNS trigger LANGUAGE plpgsql AS "
              "$$ BEGIN IF TG_OP <> 'INSERT' THEN DELETE FROM record_attachments WHERE record_id "
              "= OLD.id; END IF; IF TG_OP <> 'DELETE' AND EXISTS (SELECT 1 FROM fields WHERE "
              "table_id = NEW.table_id AND type = 'attachment') THEN ",
              insert_items(d, new_record_source(d)), "; END IF; RETURN NULL; END $$"}),
        "DROP TRIGGER IF EXISTS qv_records_upkeep ON records",
        "CREATE TRIGGER qv_records_upkeep AFTER INSERT OR DELETE OR UPDATE OF \"values\", "
        "table_id ON records FOR EACH ROW EXECUTE FUNCTION qv_records_upkeep()",
        join({"CREATE OR REPLACE FUNCTION qv_fields_upkeep() RETURNS trigger LANGUAGE plpgsql AS "
              "$$ BEGIN DELETE FROM record_attachments WHERE field_id = OLD.id; IF TG_OP = "
              "'UPDATE' THEN ",
              insert_items(d, new_field_source(d)), "; END IF; RETURN NULL; END $$"}),
        "DROP TRIGGER IF EXISTS qv_fields_retyped ON fields",
        "CREATE TRIGGER qv_fields_retyped AFTER UPDATE OF type, table_id ON fields FOR EACH ROW "
        "WHEN (OLD.type IS DISTINCT FROM NEW.type OR OLD.table_id IS DISTINCT FROM NEW.table_id) "
        "EXECUTE FUNCTION qv_fields_upkeep()",
        "DROP TRIGGER IF EXISTS qv_fields_deleted ON fields",
        "CREATE TRIGGER qv_fields_deleted AFTER DELETE ON fields FOR EACH ROW EXECUTE FUNCTION "
        "qv_fields_upkeep()",
    };
}

std::vector<std::string> record_attachments_fill_sql(Dialect d) {
    const std::string source =
        join({"SELECT r.id AS rid, r.\"values\" AS rvalues, f.id AS fid FROM fields f JOIN "
              "records r ON r.table_id = f.table_id WHERE f.type = 'attachment'",
              d == Dialect::SQLite ? " AND json_valid(r.\"values\")" : ""});
    return {"DELETE FROM record_attachments", insert_items(d, source)};
}

std::vector<std::string> after_create_sql(const std::string& table, Dialect d) {
    if (table != "record_attachments") return {};
    auto sql = record_upkeep_sql(d);
    for (auto& fill : record_attachments_fill_sql(d)) sql.push_back(std::move(fill));
    return sql;
}

}  // namespace quorvel::store
