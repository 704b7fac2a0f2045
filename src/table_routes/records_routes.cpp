// records_bp: the HTTP face of records.
#include "table_routes/records_routes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <unordered_map>
#include <variant>

#include "access/guards.h"
#include "computed/formula_service.h"
#include "computed/streamed_formulas.h"
#include "core/fields.h"
#include "core/records.h"
#include "i18n/i18n.h"
#include "links/link_service.h"
#include "links/lookups_service.h"
#include "links/value_links.h"
#include "realtime/collaboration.h"
#include "store/database.h"
#include "store/record_search.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "table_routes/prologues.h"
#include "tables/field_service.h"
#include "tables/permissions.h"
#include "tables/record_pages.h"
#include "tables/records_service.h"
#include "util/json_limits.h"
#include "util/json_stream.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "util/stacktrace.h"
#include "util/time.h"
#include "util/uuid.h"
#include "web/context.h"
#include "web/envelope.h"
#include "web/error_bounds.h"
#include "web/errors.h"
#include "web/guards.h"
#include "web/heavy_work.h"
#include "web/route_kit.h"
#include "web/written_page.h"

namespace quorvel::table_routes {

namespace {

using computed::FormulaService;
using web::route_kit::bad_request;
using web::route_kit::body_object;
using web::route_kit::caller_id;
using web::route_kit::trim_text;
using web::route_kit::uuid_params;
using links::LinkService;

// The role lists go to role_required in install_records_routes: this one to routes that read, the
// three-role list below to routes that change links. They do not replace the check in the record's
// own base, which the handlers make themselves through record_for, record_table_for or
// role_in_table.
const std::vector<std::string> kFiveRoles{"owner", "admin", "editor", "commenter", "viewer"};
const std::vector<std::string> kThreeRoles{"owner", "admin", "editor"};

using core::text_of;

// The routes' own refusals carry neither an error word nor a request id; the guards' carry theirs.
Response forbidden(const std::string& key) {
    return web::error_response(key, 403);
}

// A failure of a route's main work: logged with the request id and the stack, answered 500.
Response internal_error(const std::string& key, const std::exception& e) {
    // The id is read once so that the log line and the reply carry the same one. The exception's
    // own text goes to the log alone; the client gets the key and the id by which the log line can
    // be found.
    const std::string rid = web::current_request_id();
    QV_ERROR("[" + rid + "] " + key + ": " + e.what() + "\n" + util::last_throw_trace());
    return web::error_response(key, 500, std::string("internal_server_error"), std::nullopt, rid);
}

// Answers 400 with the errors under "error". The usual shape is a field name with a list of texts,
// as check_schema builds it; for list fields the name may instead hold an object from item index
// to texts, such as {"records": {"3": ["Invalid input type."]}}.
Response validation_failed(const Value& errors) {
    return web::json_response({{"success", false},
                               {"code", 400},
                               {"message", i18n::translate("data_validation_failed")},
                               {"error", errors}},
                              400);
}

// Whole number of a query value; `fallback` when absent or not a whole number.
long long query_int(const Request& r, const std::string& name, long long fallback) {
    // Signs are accepted, so "-5" comes back as -5 and each caller must bring the result into its
    // own range. An empty text or a number too large for long long makes std::stoll throw, which
    // the catch below turns into the fallback.
    auto v = r.arg(name);
    if (!v) return fallback;
    try {
        std::size_t used = 0;
        long long n = std::stoll(*v, &used);
        // std::stoll stops at the first character it cannot use: "12abc" gives 12 with 3 fewer
        // characters used than the text has. Comparing the lengths refuses such a value instead of
        // taking its leading digits.
        if (used != v->size()) return fallback;
        return n;
    } catch (...) {
        return fallback;
    }
}

// page below 1 counts as 1, per_page below 1 as the default, above the cap as the cap.
std::pair<long long, long long> paging(const Request& r, const char* size_name, long long def, long long cap) {
    // With a default of 20 and a cap of 500, per_page=0 gives 20, per_page=9999 gives 500 and
    // page=-3 gives 1. The page has no upper limit here, so code that uses it must cope with a
    // page past the end.
    long long page = std::max(1LL, query_int(r, "page", 1));
    long long per = query_int(r, size_name, def);
    if (per < 1) per = def;
    if (per > cap) per = cap;
    return {page, per};
}

// Yields a null Value when there is no such table. Callers test for that themselves or leave it to
// role_in_table.
Value find_table(const Value& id) { return store::find_row(store::session(), "tables", id); }

// A null table counts as one the caller has no role in, and is tested first because it has no
// base_id to read. A record whose table is gone is therefore refused by record_for with its 403
// key, not with a 404.
bool role_in_table(const Value& table, const std::string& role) {
    return !table.is_null() && PermissionService::check_permission(text_of(table["base_id"]), caller_id(), role);
}

// The prologue of the routes on a table's records: the path's table when the caller holds
// `role` in its base; refuses "table_does_not_exist" (404) first, then `refusal_key` (403).
Value record_table_for(Request& request, const char* role, const char* refusal_key) {
    // Handlers call this before their try block, so that a refusal thrown here does not pass
    // through the catch that answers 500. Keep it there when adding a route.
    Value table = find_table(Value(request.params["table_id"]));
    if (table.is_null()) throw web::Refusal("table_does_not_exist", 404);
    if (!role_in_table(table, role)) throw web::Refusal(refusal_key, 403);
    return table;
}

// The record of the path with its table.
struct RecordOnPath {
    Value record;
    Value table;
};

// The prologue of the routes on one record: the path's record when the caller holds `role` in
// its table's base; refuses "record_does_not_exist" (404) first, then `refusal_key` (403).
RecordOnPath record_for(Request& request, const char* role, const char* refusal_key) {
    // Like record_table_for, this has to run before the handler's try block. The table is looked
    // up from the record's own table_id, never taken from the request, so the role is checked in
    // the base that really holds the record.
    Value record = RecordService::get_record_by_id(request.params["record_id"]);
    if (record.is_null()) throw web::Refusal("record_does_not_exist", 404);
    Value table = find_table(record["table_id"]);
    if (!role_in_table(table, role)) throw web::Refusal(refusal_key, 403);
    return {std::move(record), std::move(table)};
}

// The request's body as an ordered object (member order as sent), or null when empty.
OrderedValues ordered_body(Request& request) {
    OrderedValues b = request.ordered_json_body();
    // A missing body and an empty object become the same thing here, so callers need one empty()
    // test to answer "request_data_empty" for both.
    if (b.is_null()) return OrderedValues::object();
    if (!b.is_object()) throw web::HttpError(400, "The request body must be a JSON object");
    return b;
}

// The most records (or record ids) one batch creation, update or deletion takes.
constexpr std::size_t kMaxBatchRecords = 1000;

// The body of a batch route read in place (a batch body is large): null or absent is an empty
// object; any other kind of value is a malformed request. Of a list longer than a batch takes,
// only the items that show it is too long are kept.
const Value& batch_body(Request& request) {
    static const Value empty = Value::object();
    // Set before json_body() reads the body. The limit is one more than a batch takes, 1001 items,
    // because over_batch must still see a size above 1000; cutting the list at 1000 would make a
    // list that is too long look valid.
    request.keep_member_list_items(kMaxBatchRecords + 1);
    const Value& body = request.json_body();
    if (body.is_null()) return empty;
    if (!body.is_object()) body_object(request);  // refuses what is not a JSON object
    return body;
}

// Whether the body's list `key` is longer than a batch takes: such a list is refused before any
// of its items is checked.
bool over_batch(const Value& body, const char* key) {
    // A missing key or a value that is not a list gives false, which leaves it to check_schema or
    // to the caller to name that mistake.
    auto it = body.find(key);
    return it != body.end() && it->is_array() && it->size() > kMaxBatchRecords;
}

// Stored texts never hold U+0000: PostgreSQL's text cannot, and its JSON functions fail on a
// document holding one, so the record would break every search of its table there.
constexpr const char* kNulRefusal = "Texts may not contain the character U+0000.";

// Checks a body against a schema: declared keys with their kinds; undeclared keys refused.
struct SchemaField {
    // A field listed in a schema is a required one. `required_text` is used when the key is
    // missing; an explicit null gets its own text. The pointers are kept as given, so they must
    // point to texts that outlive the check, such as literals.
    const char* name;
    const char* kind;  // "object", "list_of_objects", "list_of_texts"
    const char* required_text;
};
// Works for both the plain and the ordered kind of JSON and returns the errors as a plain object;
// an empty object means the body passed. Checking goes on after the first mistake: {"foo": 1}
// against a schema with "values" reports "foo" as unknown and "values" as missing in one reply.
template <class J>
Value check_schema(const J& body, const std::vector<SchemaField>& schema) {
    Value errors = Value::object();
    for (const auto& [key, v] : body.items()) {
        bool known = false;
        for (const auto& f : schema) known = known || key == f.name;
        if (!known) errors[key] = Value::array({"Unknown field."});
    }
    for (const auto& f : schema) {
        if (!body.contains(f.name)) {
            errors[f.name] = Value::array({f.required_text});
            continue;
        }
        const J& v = body[f.name];
        const std::string kind = f.kind;
        // Null is tested before the kinds, since it is neither an object nor a list and would
        // otherwise get the text about a wrong type.
        if (v.is_null()) {
            errors[f.name] = Value::array({"Field may not be null."});
        } else if (kind == "object" && !v.is_object()) {
            errors[f.name] = Value::array({"Not a valid mapping type."});
        } else if (kind == "object" && util::holds_nul(v)) {
            // The search for U+0000 comes after the type test in this chain, so it walks a value
            // already known to be an object.
            errors[f.name] = Value::array({kNulRefusal});
        } else if (kind != "object") {
            // Every kind other than "object" is handled as a list. A new kind therefore needs its
            // own branch above, or its own item test in the loop below.
            if (!v.is_array()) {
                errors[f.name] = Value::array({"Not a valid list."});
                continue;
            }
            Value item_errors = Value::object();
            // Limits how many refused items are listed one by one, so a list of 1000 bad items
            // does not make a reply of 1000 errors. take() is asked for refused items alone; good
            // ones do not use up the bound.
            web::ItemErrorBound bound;
            for (std::size_t i = 0; i < v.size(); ++i) {
                const char* refusal = nullptr;
                if (kind == "list_of_objects" && !v[i].is_object())
                    refusal = "Invalid input type.";
                else if (kind == "list_of_objects" && util::holds_nul(v[i]))
                    refusal = kNulRefusal;
                if (kind == "list_of_texts" && !v[i].is_string()) refusal = "Not a valid string.";
                if (refusal && bound.take()) item_errors[std::to_string(i)] = Value::array({refusal});
            }
            bound.summarise(item_errors);
            if (!item_errors.empty()) errors[f.name] = item_errors;
        }
    }
    return errors;
}

// ------------------------------------------------------------------ record items

struct TableFields {
    // The table's fields read once and sorted by what the record representation must do with them.
    // A field lands in at most one of the three special lists; plain fields stay in `all` alone.
    // Formulas and lookups are handed `all` too.
    std::vector<Value> all, formulas, lookups, links;
    explicit TableFields(const std::string& table_id) : all(FieldService::get_all_fields(table_id)) {
        for (const auto& f : all) {
            if (f["type"] == "formula") formulas.push_back(f);
            else if (f["type"] == "lookup") lookups.push_back(f);
            else if (links::is_link_type(f)) links.push_back(f);
        }
    }
};

// The representations of records of one table with `computed_values`, the formulas of all of
// them worked out together. `link_ids` (record id -> link field id -> ids), when given, replaces
// the link fields' values.
using LinkIds = std::unordered_map<std::string, LinkService::FieldLinkIds>;

// Takes the records by value and empties them, so callers move in rows they no longer need. The
// order of the steps matters: primary value, stored values, link ids from the link rows, then
// formulas, which thus see the replaced link ids. Lookups are left to the caller.
std::vector<Value> record_items(std::vector<Value> records, const Value& table,
                                const TableFields& tf, const LinkIds* link_ids = nullptr) {
    std::vector<Value> items;
    items.reserve(records.size());
    for (auto& record : records) {
        // The stored values move into the representation instead of being copied.
        Value item = core::record_to_dict(record, table, false, true);
        // Must come before the next step, which moves the values out of the record; afterwards
        // get_primary_value would find nothing there. It also means the primary value is worked
        // out from the stored values, before link ids are replaced.
        item["primary_value"] = core::get_primary_value(record, table);
        Value& stored = record["values"];
        // An object is moved as it is. Anything else goes through json_or with an empty object as
        // the fallback.
        item["values"] = stored.is_object() ? std::move(stored) : core::json_or(stored, Value::object());
        items.push_back(std::move(item));
        // Without link_ids the link fields keep the values stored in the record. The same holds
        // below for a record or a field that has no entry in link_ids: nothing is cleared.
        if (!link_ids || tf.links.empty()) continue;
        auto ids = link_ids->find(text_of(record["id"]));
        if (ids == link_ids->end()) continue;
        for (const auto& f : tf.links) {
            const std::string fid = text_of(f["id"]);
            auto it = ids->second.find(fid);
            // `item` was moved into the vector above, so the change has to go to items.back().
            if (it != ids->second.end()) items.back()["values"][fid] = Value(it->second);
        }
    }
    std::vector<Value> computed;
    if (!tf.formulas.empty()) {
        std::vector<const Value*> values;
        values.reserve(items.size());
        // These are pointers into `items`, which must not grow or be reordered until
        // compute_records_formulas has returned. The loop after it then adds computed_values to
        // each item, an empty object when the table has no formulas or a result is missing.
        for (const auto& item : items) values.push_back(&item["values"]);
        computed = FormulaService::compute_records_formulas(values, tf.formulas, tf.all);
    }
    for (std::size_t i = 0; i < items.size(); ++i)
        items[i]["computed_values"] = i < computed.size() ? std::move(computed[i]) : Value::object();
    return items;
}

// One record's representation with `computed_values` (and lookup values when asked).
Value record_item(Value record, const Value& table, const TableFields& tf, bool with_lookups) {
    // Read before the record is moved into the list below; afterwards it could no longer be taken
    // from `record`.
    const std::string table_id = text_of(record["table_id"]);
    std::vector<Value> records;
    records.push_back(std::move(record));
    std::vector<Value> one = record_items(std::move(records), table, tf);
    // Lookups are applied to the finished item, after record_items has worked out its formulas.
    // They are skipped when not asked for or when the table has no lookup field.
    if (with_lookups && !tf.lookups.empty()) links::apply_lookups(table_id, one, tf.all);
    return std::move(one.front());
}

// ------------------------------------------------------------------ pages written from stored text

std::atomic<bool> g_streamed_listing{true};

// A record of a page written from its stored text: its members as read, and the values of its
// link fields that the link rows replace (with their compact forms, for the formulas).
struct StreamedRow {
    // The members are merged with `replaced` by comparing keys, which relies on members() giving
    // them in ascending key order, as the std::map below does.
    util::StoredObject stored;
    // Link field id to its list of ids, first as a value for the reply, then as compact text for
    // the formulas. The text is left empty when the table has no formulas, since nobody reads it
    // then.
    std::map<std::string, std::pair<Value, std::string>> replaced;
};

// The stored values of a row read with raw values, as the document reader reads them.
Value decode_values(const Value& cell) {
    // Decodes with the column definition and the dialect of the session, so a row read with raw
    // values ends up as one read the usual way would.
    return store::decode_cell(*store::table_def("records").column("values"), cell,
                              store::session().dialect());
}

// The listing's items written straight from the rows' stored `values` texts: each text is read
// member by member into the reply; only the primary field's value is built as a document, and a
// record's whole values only when one of its formulas' results is not known in this process.
// Rows whose text the reader does not take are written the document way. The bytes are those of
// record_items' documents.
void write_streamed_items(std::string& out, std::vector<Value>& rows, const Value& table,
                          const TableFields& tf, const LinkIds& link_ids) {
    const bool with_formulas = !tf.formulas.empty();
    // Sized once for the whole page. The callbacks made in the formula step keep pointers into
    // this vector and into `rows`, so neither may be resized before the formulas are worked out.
    std::vector<StreamedRow> streamed(rows.size());
    std::vector<bool> read(rows.size(), false);
    std::vector<Value> tree_rows;  // the rows read the document way, in page order
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Value& cell = rows[i]["values"];
        // False for a cell that is not a text and for a text the reader declines. From here on
        // read[i] decides, in every step, whether row i is handled as stored text or as a
        // document.
        read[i] = cell.is_string() && util::read_stored_object(cell.get_ref<const std::string&>(),
                                                               streamed[i].stored, with_formulas);
        if (!read[i]) {
            Value record = rows[i];
            record["values"] = decode_values(cell);
            tree_rows.push_back(std::move(record));
            continue;
        }
        // A row with no link rows at all, or a field missing from them, gets no entry in
        // `replaced`, so its stored value is written. This is the same rule as in record_items and
        // must stay so for both ways to give equal bytes.
        if (tf.links.empty()) continue;
        auto ids = link_ids.find(text_of(rows[i]["id"]));
        if (ids == link_ids.end()) continue;
        for (const auto& f : tf.links) {
            const std::string fid = text_of(f["id"]);
            auto it = ids->second.find(fid);
            if (it == ids->second.end()) continue;
            Value list(it->second);
            // The compact form is taken before the list is moved into the map on the next line.
            std::string compact = with_formulas ? computed::compact_form(list) : std::string();
            streamed[i].replaced[fid] = {std::move(list), std::move(compact)};
        }
    }
    std::vector<Value> tree_items;
    // The rows read the document way get their link ids, formulas and primary values from
    // record_items, so the steps below pass over them. tree_items keeps their page order, on which
    // next_tree relies.
    if (!tree_rows.empty()) tree_items = record_items(std::move(tree_rows), table, tf, &link_ids);

    std::vector<Value> computed;
    if (with_formulas) {
        std::vector<computed::StreamedRecord> records;
        // Results come back without gaps for the rows left out. On a page of four where row 1 was
        // read the document way, `at` is {0, 2, 3}, so result 1 belongs to page position 2.
        std::vector<std::size_t> at;  // page position of each streamed record
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (!read[i]) continue;
            computed::StreamedRecord r;
            const auto& members = streamed[i].stored.members();
            const auto& replaced = streamed[i].replaced;
            r.members.reserve(members.size() + replaced.size());
            auto m = members.begin();
            auto x = replaced.begin();
            // Merges two sorted lists into one in key order, where a replaced value wins over a
            // stored one. Stored a and c with replaced b and c give a from the text, then b and c
            // from the link rows; the stored c is passed over.
            while (m != members.end() || x != replaced.end()) {
                if (x == replaced.end() || (m != members.end() && m->key < x->first)) {
                    r.members.emplace_back(m->key, m->compact);
                    ++m;
                } else {
                    if (m != members.end() && m->key == x->first) ++m;
                    r.members.emplace_back(x->first, x->second.second);
                    ++x;
                }
            }
            const Value* cell = &rows[i]["values"];
            const auto* links = &replaced;
            // Builds the record's whole values when called, with the link ids put over the stored
            // ones as in the merge above. It captures pointers to the row and to `replaced`, not
            // to `r`, because `r` is moved into the list straight afterwards.
            r.values = [cell, links] {
                Value values = decode_values(*cell);
                for (const auto& [fid, list] : *links) values[fid] = list.first;
                return values;
            };
            records.push_back(std::move(r));
            at.push_back(i);
        }
        std::vector<Value> results =
            computed::compute_streamed_formulas(records, tf.formulas, tf.all);

        // Brought to page length so that results can be placed by page position. Places of rows
        // read the document way stay null and are not read, as those rows carry their
        // computed_values already.
        computed.resize(rows.size());
        for (std::size_t k = 0; k < at.size() && k < results.size(); ++k)
            computed[at[k]] = std::move(results[k]);
    }

    const Value primary_id = table.is_object() ? table.value("primary_field_id", Value()) : Value();
    // Advances once for each row that was not streamed, so the n-th such row takes the n-th tree
    // item.
    std::size_t next_tree = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) out.push_back(',');
        if (!read[i]) {
            util::append_json(out, tree_items[next_tree++]);
            continue;
        }
        const util::StoredObject& stored = streamed[i].stored;
        const auto& replaced = streamed[i].replaced;
        // The small members of the item still come from a document, built with the same arguments
        // as in record_items. `values` is not added to it; write_values puts that member into the
        // output as text.
        Value item = core::record_to_dict(rows[i], table, false, true);
        // The primary value from the one member it reads, built as a document.
        Value primary_values = Value::object();
        // Looked up in the stored text and not in `replaced`: record_items also works out the
        // primary value before it puts in the link ids, and the two must agree. A missing primary
        // field or member leaves the object empty.
        if (primary_id.is_string())
            if (const auto* m = stored.find(primary_id.get_ref<const std::string&>()))
                primary_values[primary_id.get<std::string>()] = Value::parse(m->json);
        item["primary_value"] =
            core::get_primary_value(Value{{"values", std::move(primary_values)}}, table);
        item["computed_values"] = with_formulas ? std::move(computed[i]) : Value::object();

        // Repeats the merge of the formula step, this time for the reply. Stored members are
        // copied as the JSON text already held, and replaced ones are encoded from their list. A
        // change to one merge must be made in the other, or formulas and shown values would
        // differ.
        auto write_values = [&] {
            out.append("\"values\":{");
            bool first = true;
            auto member = [&](std::string_view key) {
                if (!first) out.push_back(',');
                first = false;
                util::append_json_string(out, key);
                out.push_back(':');
            };
            const auto& members = stored.members();
            auto m = members.begin();
            auto x = replaced.begin();
            while (m != members.end() || x != replaced.end()) {
                if (x == replaced.end() || (m != members.end() && m->key < x->first)) {
                    member(m->key);
                    out.append(m->json);
                    ++m;
                } else {
                    if (m != members.end() && m->key == x->first) ++m;
                    member(x->first);
                    util::append_json(out, x->second.first);
                    ++x;
                }
            }
            out.push_back('}');
        };
        out.push_back('{');
        bool first = true, values_written = false;
        for (auto it = item.begin(); it != item.end(); ++it) {
            // Members come out in key order, so `values` goes in front of the first key that sorts
            // after it. "updated_at" sorts before "values" and is passed; a key such as "version"
            // would sort after it and trigger the write.
            if (!values_written && it.key() > "values") {
                if (!first) out.push_back(',');
                first = false;
                write_values();
                values_written = true;
            }
            if (!first) out.push_back(',');
            first = false;
            util::append_json_string(out, it.key());
            out.push_back(':');
            util::append_json(out, it.value());
        }
        // Reached when no key of the item sorts after "values", in which case the member belongs
        // at the end.
        if (!values_written) {
            if (!first) out.push_back(',');
            write_values();
        }
        out.push_back('}');
    }
}

// ------------------------------------------------------------------ listing, reading, writing

Response list_records(Request& request) {
    const std::string table_id = request.params["table_id"];
    Value table = record_table_for(request, "viewer", "no_permission_access_table");
    try {
        auto [page, per_page] = paging(request, "per_page", 20, 500);
        const std::string search = request.arg("search").value_or("");
        std::vector<Value> rows;
        long long total = 0;
        // Loaded before the rows, because the presence of lookup fields decides whether the page
        // is read with raw texts or with decoded values. The same TableFields then serves links,
        // formulas and lookups.
        TableFields tf(table_id);
        // Pages are written straight from the stored texts; tables with lookup fields (which
        // read whole records) build the documents.
        const bool streamed = tf.lookups.empty() && g_streamed_listing.load();
        // An empty search is treated as no search and gives the plain listing. Both branches
        // return a page with its total and take `streamed`, so the rows arrive in the form that
        // the matching writer below expects.
        if (!search.empty()) {
            RecordPage p = read_search_page(table_id, search, page, per_page, streamed);
            rows = std::move(p.records);
            total = p.total;
        } else {
            RecordPage p = read_table_page(table_id, page, per_page, streamed);
            rows = std::move(p.records);
            total = p.total;
        }
        // The link ids of the whole page are fetched in one call, not record by record. The map
        // stays empty for a table without link fields, which both writers accept.
        LinkIds link_ids;
        if (!tf.links.empty()) {
            std::vector<std::string> ids;
            for (const auto& r : rows) ids.push_back(text_of(r["id"]));
            link_ids = LinkService::record_link_ids(ids);
        }
        if (streamed)
            return web::paginated_written_response(
                [&](std::string& out) { write_streamed_items(out, rows, table, tf, link_ids); },
                total, page, per_page);
        // The document way: the rows are moved in and are empty afterwards. In the streamed way
        // above, the callback works on this function's locals by reference, so it has to run
        // before paginated_written_response returns.
        std::vector<Value> items = record_items(std::move(rows), table, tf, &link_ids);
        if (!tf.lookups.empty()) links::apply_lookups(table_id, items, tf.all);
        return web::paginated_response(items, total, page, per_page);
    } catch (const web::APIError&) {
        throw;  // a search past its time budget
    } catch (const std::exception& e) {
        return internal_error("failed_fetch_record_list_try_again_later", e);
    }
}

// The "values" of a record body, parsed once in the order given and taken out of it, or the
// refusal of a body without a "values" object.
std::variant<OrderedValues, Response> values_of_body(Request& request) {
    OrderedValues body = ordered_body(request);
    // Tested before the schema so that an absent or empty body is told apart from one that has
    // members but no "values". After the schema check the body holds exactly that one member, as
    // an object, and it can be moved out.
    if (body.empty()) return bad_request("request_data_empty");
    Value errors = check_schema(body, {{"values", "object", "字段值不能为空"}});
    if (!errors.empty()) return validation_failed(errors);
    return std::move(body["values"]);
}

// Works in a fixed order: role, body, check of the link members, the record, then its link rows.
// Values stay in their ordered form up to create_record, so the member order sent by the client
// reaches it.
Response create_record(Request& request) {
    const std::string table_id = request.params["table_id"];
    Value table = record_table_for(request, "editor", "no_permission_create_records_table");
    auto body = values_of_body(request);
    if (auto* refused = std::get_if<Response>(&body)) return std::move(*refused);
    try {
        OrderedValues values = std::move(std::get<OrderedValues>(body));
        // Done before create_record, so that link members which cannot be accepted are refused
        // while nothing has been written yet.
        auto [value_links, refusal] = links::check_value_links(table_id, values);
        if (refusal) return bad_request(*refusal);
        Value record =
            RecordService::create_record(table_id, std::move(values), caller_id(), table);
        // The link rows name the record they start from, so they can be applied once create_record
        // has given it an id. The plan from check_value_links is used here instead of reading the
        // values again.
        if (auto refused =
                links::apply_value_links(text_of(record["id"]), value_links, caller_id()))
            return bad_request(*refused);
        TableFields tf(table_id);
        return web::created_response(record_item(std::move(record), table, tf, false),
                                     "record_created_successfully");
    } catch (const std::exception& e) {
        return internal_error("failed_create_record_try_again_later", e);
    }
}

// Of the routes that answer with one record's representation, this is the one that asks for lookup
// values; creation and update leave them out.
Response get_record(Request& request) {
    auto [record, table] = record_for(request, "viewer", "no_permission_access_record");
    try {
        TableFields tf(text_of(record["table_id"]));
        return web::success_response(record_item(record, table, tf, true));
    } catch (const std::exception& e) {
        return internal_error("failed_fetch_record_details_try_again_later", e);
    }
}

Response update_record(Request& request) {
    auto [record, table] = record_for(request, "editor", "no_permission_modify_record");
    auto body = values_of_body(request);
    if (auto* refused = std::get_if<Response>(&body)) return std::move(*refused);
    try {
        OrderedValues values = std::move(std::get<OrderedValues>(body));
        auto [value_links, refusal] = links::check_value_links(text_of(record["table_id"]), values);
        if (refusal) return bad_request(*refusal);
        // The record loaded by the prologue is handed over together with the new values, so no
        // second lookup is needed here.
        Value updated = RecordService::update_record(record, std::move(values), caller_id());
        if (!value_links.empty()) {
            if (auto refused =
                    links::apply_value_links(text_of(record["id"]), value_links, caller_id()))
                return bad_request(*refused);
            // `updated` was made before the link rows were applied and could show older link
            // values. The record is read again so the reply shows both changes; without link
            // members the first result is used.
            updated = RecordService::get_record_by_id(text_of(record["id"]));
        }
        TableFields tf(text_of(record["table_id"]));
        return web::success_response(record_item(std::move(updated), table, tf, false),
                                     "record_updated_successfully");
    } catch (const web::APIError&) {
        // Caught ahead of std::exception so that a refusal thrown by the services keeps its own
        // status and key; otherwise the next handler would answer it as a 500.
        throw;
    } catch (const std::exception& e) {
        return internal_error("failed_update_record_try_again_later", e);
    }
}

Response delete_record(Request& request) {
    auto [record, table] = record_for(request, "editor", "no_permission_delete_record");
    try {
        // A false result does not say why nothing was deleted. Reading the record again tells the
        // two cases apart: gone means 404, still there means the deletion failed and is answered
        // 500.
        if (!RecordService::delete_record(record, caller_id())) {
            // Deleted meanwhile by someone else: as for a record that never existed.
            if (RecordService::get_record_by_id(request.params["record_id"]).is_null())
                return route_kit::plain_not_found("record_does_not_exist");
            return web::error_response("failed_delete_record", 500);
        }
        return web::success_response(nullptr, "record_deleted_successfully");
    } catch (const std::exception& e) {
        return internal_error("failed_delete_record_try_again_later", e);
    }
}

// ------------------------------------------------------------------ batches

// "INSERT INTO table (columns) VALUES (?, ...)" for rows written one prepared statement at a time.
std::string insert_sql(const std::string& table, const std::vector<std::string>& columns) {
    // Names and placeholders follow the order of `columns`, so each row's cells must stand in that
    // order too. Two columns a and b give two quoted names and two placeholders.
    std::string sql = "INSERT INTO " + store::quote_ident(table) + " (";
    for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + store::quote_ident(columns[i]);
    return sql + ") VALUES (" + store::placeholders(columns.size()) + ")";
}

// Every entry is checked and every row encoded before the first insert. Then all rows go in as one
// write unit, followed by pending search texts, link rows and broadcasts. The vectors used on the
// way are matched by position, so entry i, its values, its link plan and its id share the index i.
Response batch_create(Request& request) {
    const std::string table_id = request.params["table_id"];
    Value table = record_table_for(request, "editor", "no_permission_create_records_table");
    const Value& body = batch_body(request);
    if (body.empty()) return bad_request("request_data_empty");
    // Comes before check_schema because only part of a list that is too long was kept; checking
    // its items would cost time for a request that is refused anyway.
    if (over_batch(body, "records")) return bad_request("batch_create_more_than_records_time");
    Value errors = check_schema(body, {{"records", "list_of_objects", "记录列表不能为空"}});
    if (!errors.empty()) return validation_failed(errors);
    const Value& entries = body["records"];
    auto& s = store::session();
    const std::string caller = caller_id();
    // Declared outside the try block because the success reply after it reads the ids.
    std::vector<std::string> ids;
    try {
        const std::vector<Value> fields = FieldService::get_all_fields(table_id);
        // One moment is used for the whole batch: created_at, updated_at, the history's changed_at
        // and the broadcasts all agree. As the times are equal, a listing sorted by time needs a
        // second key to have a fixed order.
        const util::TimePoint now = util::now_utc();
        const std::string batch_time = util::db_time(now);
        // Each entry's values are taken out of the parsed body (which nothing reads again) and
        // filled in place rather than copied.
        std::vector<Value> given;
        given.reserve(entries.size());
        // Points at the request's own parsed body. The shared empty object of batch_body cannot
        // reach this line, since an empty body was refused above. After the loop the entries have
        // lost their values and only their number may be used.
        Value& entry_list = const_cast<Value&>(entries);
        // Link members are checked before anything is written; their lists go in as checked.
        std::vector<links::ValueLinks> value_links(entries.size());
        // Tables without link fields skip both the copy and the check for each entry, which
        // matters for batches of up to 1000.
        bool has_link_fields = false;
        for (const auto& f : fields) has_link_fields = has_link_fields || links::is_link_type(f);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            auto it = entry_list[i].find("values");
            // An entry without a "values" object is not refused; it makes a record from an empty
            // object, which prepare_new_values_batch then completes.
            const bool given_values = it != entry_list[i].end() && it->is_object();
            given.push_back(given_values ? std::move(*it) : Value::object());
            if (!has_link_fields || !given_values) continue;
            // check_value_links gets a copy, so whatever it does to its argument does not reach
            // the values to be stored. What counts of its result is the plan, whose targets are
            // put into the prepared values further down.
            Value copy = given.back();
            auto [plan, refusal] = links::check_value_links(table_id, copy);
            if (refusal) return bad_request(*refusal);
            value_links[i] = std::move(plan);
        }
        std::vector<Value> values =
            RecordService::prepare_new_values_batch(table_id, fields, std::move(given));
        // Runs after the preparation, so the checked target ids replace whatever stood in the link
        // fields until then. This needs prepare_new_values_batch to return one item per entry in
        // the same order.
        for (std::size_t i = 0; i < values.size(); ++i)
            for (const auto& link : value_links[i]) {
                Value list = Value::array();
                for (const auto& id : link.targets) list.push_back(id);
                values[i][link.field_id] = std::move(list);
            }
        const auto& records_def = store::table_def("records");
        const auto& history_def = store::table_def("record_history");
        const std::vector<std::string> record_columns{"id",         "table_id",   "values",
                                                      "is_deleted", "created_by", "updated_by",
                                                      "created_at", "updated_at"};
        const std::vector<std::string> history_columns{"id",      "record_id",  "table_id",
                                                       "action",  "changed_by", "changed_at",
                                                       "changes", "snapshot"};
        // Encodes each cell by its column's definition. The cells must match `columns` in number
        // and order, since they are paired by position. They are taken by value, changed in place
        // and handed back as the row.
        auto encode = [](const store::TableDef& def, const std::vector<std::string>& columns,
                         std::vector<Value> cells) {
            for (std::size_t c = 0; c < columns.size(); ++c)
                cells[c] = store::encode_cell(*def.column(columns[c]), cells[c]);
            return cells;
        };
        // The rows of a batch differ only in their ids and values: the other cells are encoded
        // once, the ids are new UUIDs and each record's encoded values serve as its CREATE
        // entry's snapshot too.
        const store::Params record_row =
            encode(records_def, record_columns,
                   {nullptr, table_id, nullptr, false, caller, caller, batch_time, batch_time});
        // The nulls at positions 0, 1 and 7 are places for the entry's id, the record's id and the
        // snapshot, filled in for each row below. Position 6, "changes", stays null for a
        // creation.
        const store::Params history_row =
            encode(history_def, history_columns,
                   {nullptr, nullptr, table_id, "CREATE", caller, batch_time, nullptr, nullptr});
        const store::ColumnDef& values_column = *records_def.column("values");
        std::vector<store::Params> records(values.size(), record_row),
            history(values.size(), history_row);
        ids.reserve(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            // The id is made here and not by the database, so history rows, link rows, broadcasts
            // and the reply can all use it without reading the rows back.
            ids.push_back(util::uuid4());
            records[i][0] = ids.back();
            records[i][2] = store::encode_cell(values_column, values[i]);
            history[i][0] = util::uuid4();
            history[i][1] = ids.back();
            // Copies the text encoded for the record two steps above, so the values are encoded
            // once. Positions 0, 2 and 7 follow the column lists above; changing the order of
            // those lists means changing these numbers.
            history[i][7] = records[i][2];
        }
        // The batch's search texts go into the full-text index with its rows while no one else
        // waits to write. Once another owner's request waits for the writer, the texts of the
        // rows still to come wait outside the index, to go in after the commit in short
        // transactions: the database's one writer is then held for the batch's rows alone.
        bool deferred = false;
        // Others' work holding the writer does not cut itself short for this batch's wait.
        const store::BulkWrite bulk;
        // An empty "records" list passes the schema check and comes this far. It writes nothing
        // and is answered as a success with a created_count of 0.
        if (!records.empty()) {
            // The unit must not be run twice, hence Retry::Never: its loop moves the rows out of
            // `records`, and a second run would find them empty.
            store::write_unit(
                [&] {
                    const std::string insert_records = insert_sql("records", record_columns);
                    constexpr std::size_t kPart = 250;
                    std::vector<store::Params> part;
                    // The batch goes in by parts of 250, so 600 records make parts of 250, 250 and
                    // 100. The parts give the loop places at which to notice that someone else is
                    // waiting to write; a single call for all rows would have none.
                    for (std::size_t from = 0; from < records.size(); from += kPart) {
                        // Once deferral has begun it lasts for the remaining parts and the
                        // question is not asked again. If defer_record_search_index returns false,
                        // the rows are indexed as they go in, and the next part asks anew.
                        if (!deferred && s.database().write_turn_waiting_for_others() > 0)
                            deferred = store::defer_record_search_index(s);
                        const std::size_t to = std::min(records.size(), from + kPart);
                        part.assign(std::make_move_iterator(records.begin() + from),
                                     std::make_move_iterator(records.begin() + to));
                        s.execute_many(insert_records, part);
                    }
                    // The history follows when all records are in, within the same unit, so a
                    // failed history insert does not leave the records without their CREATE
                    // entries.
                    s.execute_many(insert_sql("record_history", history_columns), history);
                    if (deferred) {
                        // Deferral is ended inside the unit that began it, after the last insert,
                        // so it does not reach into later work on this session.
                        store::end_deferred_record_search_index(s);
                        // Should the writer be free again, the waiting texts go in now.
                        store::index_record_search_within(s);
                    }
                },
                store::Retry::Never);
        }
        // Until then searches read the batch's texts one by one; left pending (a failure here),
        // they are indexed by the next batch or at the next start.
        if (deferred) {
            // Has its own try block because the records are already committed. A failure here is
            // logged and the reply still reports the batch as created.
            try {
                store::index_pending_record_search(s);
            } catch (const std::exception& e) {
                QV_WARNING(std::string("[batch_create_records] search index: ") + e.what());
            }
        }
        // Link rows refer to records, so they wait until those are written. Entries whose plan is
        // empty are passed over, which covers all of them in a table without link fields.
        for (std::size_t i = 0; i < ids.size(); ++i)
            if (!value_links[i].empty())
                if (auto refused = links::apply_value_links(ids[i], value_links[i], caller))
                    return bad_request(*refused);
        const std::string iso = util::iso_utc(now);
        for (const auto& id : ids) {
            // The try block is inside the loop, so one failed broadcast is logged and the others
            // are still sent. The event holds an empty `values` object; a receiver that needs the
            // values has to fetch the record.
            try {
                realtime::CollaborationService::broadcast_if_enabled(
                    "data:record_created", text_of(table["base_id"]),
                    {{"table_id", table_id},
                     {"record",
                      {{"id", id}, {"table_id", table_id}, {"values", Value::object()}, {"created_at", iso}, {"updated_at", iso}}},
                     {"changed_by", caller},
                     {"timestamp", iso + "+00:00"}});
            } catch (const std::exception& e) {
                QV_ERROR(std::string("[batch_create_records] broadcast error: ") + e.what());
            }
        }
    } catch (const std::exception& e) {
        // The exception may have left a transaction open on the session. It is ended first, so
        // that whatever uses this session afterwards does not run inside it.
        store::rollback_quietly(s);
        return internal_error("failed_batch_create_records_try_again_later", e);
    }
    return web::success_response({{"created_count", ids.size()}, {"record_ids", ids}},
                                 i18n::translate("records_created_success", Value::array({ids.size()})));
}

// The editor check of every base the listed records belong to; a refusal names the table.
std::optional<Response> sweep(const Value& ids, const char* refusal) {
    // Holds the bases in which the caller has already proved to be an editor, so 1000 records from
    // two bases need two role checks. The records themselves are still looked up one by one.
    std::set<std::string> checked;
    for (const auto& idv : ids) {
        const std::string id = text_of(idv);
        // Malformed ids and ids without a record are passed over, because there is no base to
        // check. The batch routes meet them again in their own loops and report them in
        // failed_ids.
        if (!util::is_uuid(id)) continue;
        Value record = RecordService::get_record_by_id(id);
        if (record.is_null()) continue;
        Value table = find_table(record["table_id"]);
        // A record whose table is gone gets an empty base and is refused by role_in_table, so the
        // empty text never enters `checked` and cannot let a later record through.
        const std::string base = table.is_null() ? "" : text_of(table["base_id"]);
        if (checked.count(base)) continue;
        if (!role_in_table(table, "editor"))
            return forbidden(i18n::translate(refusal, Value::array({text_of(record["table_id"])})));
        checked.insert(base);
    }
    return std::nullopt;
}

// Goes over the ids three times: sweep checks the role in every base, the first loop checks the
// link members for every table, and the second loop writes. A refusal by the first two leaves all
// records as they were.
Response batch_update(Request& request) {
    const Value& body = batch_body(request);
    if (body.empty()) return bad_request("request_data_empty");
    if (over_batch(body, "record_ids")) return bad_request("batch_update_more_than_records_time");
    Value errors = check_schema(body, {{"record_ids", "list_of_texts", "record_id_list_empty"},
                                       {"values", "object", "字段值不能为空"}});
    if (!errors.empty()) return validation_failed(errors);
    if (auto refused = sweep(body["record_ids"], "no_permission_modify_records_in_table")) return *refused;
    try {
        // The values are taken from the ordered reading of the body, as the plain one does not
        // keep the order sent. The ids are read from the plain body.
        const OrderedValues given = std::move(ordered_body(request)["values"]);
        // The values as checked for each table concerned (link members), before any write.
        std::map<std::string, std::pair<OrderedValues, links::ValueLinks>> per_table;
        for (const auto& idv : body["record_ids"]) {
            const std::string id = text_of(idv);
            Value record = util::is_uuid(id) ? RecordService::get_record_by_id(id) : Value();
            if (record.is_null()) continue;
            const std::string table_id = text_of(record["table_id"]);
            if (per_table.count(table_id)) continue;
            // Each table checks its own copy, because the same members may be link fields in one
            // table and not in another, and the check can change what it is given.
            OrderedValues values = given;
            auto [plan, refusal] = links::check_value_links(table_id, values);
            if (refusal) return bad_request(*refusal);
            per_table.emplace(table_id, std::make_pair(std::move(values), std::move(plan)));
        }
        long long count = 0;
        Value failed = Value::array();
        for (const auto& idv : body["record_ids"]) {
            const std::string id = text_of(idv);
            // Read again instead of kept from the first loop, so a record deleted in between is
            // reported as failed and not updated from an old copy.
            Value record = util::is_uuid(id) ? RecordService::get_record_by_id(id) : Value();
            if (record.is_null()) {
                failed.push_back(id);
                continue;
            }
            auto entry = per_table.find(text_of(record["table_id"]));
            if (entry == per_table.end()) {
                // A record created meanwhile in a table not checked above.
                OrderedValues values = given;
                auto [plan, refusal] =
                    links::check_value_links(text_of(record["table_id"]), values);
                if (refusal) return bad_request(*refusal);
                entry = per_table
                            .emplace(text_of(record["table_id"]),
                                     std::make_pair(std::move(values), std::move(plan)))
                            .first;
            }
            // The checked values are passed without moving them, since this entry serves all
            // records of the table. Ids are not made unique here: one listed twice is updated
            // twice and counted twice.
            RecordService::update_record(record, entry->second.first, caller_id());
            if (auto refused = links::apply_value_links(text_of(record["id"]), entry->second.second,
                                                        caller_id()))
                return bad_request(*refused);
            ++count;
        }
        return web::success_response({{"updated_count", count}, {"failed_ids", failed}},
                                     i18n::translate("records_updated_success", Value::array({count})));
    } catch (const std::exception& e) {
        return internal_error("failed_batch_update_records_try_again_later", e);
    }
}

Response batch_delete(Request& request) {
    const Value& body = batch_body(request);
    if (body.empty()) return bad_request("request_data_empty");
    auto found = body.find("record_ids");
    // A missing key, a value that is not a list and an empty list get the same answer, so this
    // route needs no schema. The items are not checked here either; text_of and is_uuid deal with
    // odd ones in the loop.
    if (found == body.end() || !found->is_array() || found->empty())
        return bad_request("record_id_list_empty");
    const Value& ids = *found;
    if (ids.size() > kMaxBatchRecords) return bad_request("batch_delete_more_than_records_time");
    if (auto refused = sweep(ids, "no_permission_delete_records_in_table")) return *refused;
    try {
        long long count = 0;
        Value failed = Value::array();
        for (const auto& idv : ids) {
            const std::string id = text_of(idv);
            Value record = util::is_uuid(id) ? RecordService::get_record_by_id(id) : Value();
            // Both a record that is not found and a deletion that returns false count as failed.
            // An id listed twice is deleted at its first place and lands in failed_ids at its
            // second.
            if (!record.is_null() && RecordService::delete_record(record, caller_id())) {
                ++count;
            } else {
                // The item goes back as it was sent, not as text, so a client can match even a
                // number or a null with its own list.
                failed.push_back(idv);
            }
        }
        return web::success_response({{"deleted_count", count}, {"failed_ids", failed}},
                                     i18n::translate("records_deleted_success", Value::array({count})));
    } catch (const std::exception& e) {
        return internal_error("failed_batch_delete_records_try_again_later", e);
    }
}

// ------------------------------------------------------------------ formula preview, history

Response compute_preview(Request& request) {
    auto [record, table] = record_for(request, "viewer", "no_permission_access_record");
    const Value body = body_object(request);
    try {
        // The preview works on a copy of the stored values. With {a: 1, b: 2} stored and {b: 5}
        // sent, the formulas see a = 1 and b = 5, and the record is left unchanged. preview_values
        // of another kind than an object are ignored.
        Value values = core::json_or(record["values"], Value::object());
        const Value preview = body.value("preview_values", Value::object());
        if (preview.is_object())
            for (const auto& [k, v] : preview.items()) values[k] = v;
        return web::success_response(
            {{"computed_values", FormulaService::compute_record_formulas(text_of(record["table_id"]), values, caller_id())}});
    } catch (const std::exception& e) {
        return internal_error("formula_calculation_failed_try_again_later", e);
    }
}

// `where` becomes part of the SQL text, so callers must build it from fixed pieces with a ? for
// each value and give the values in `params` in the same order. The number of all matching entries
// goes to *total, which must not be null.
Value history_page(const std::string& where, const store::Params& params, long long page, long long size,
                   long long* total) {
    auto& s = store::session();
    auto c = s.execute("SELECT COUNT(*) FROM record_history WHERE " + where, params);
    *total = c.rows.front()[0].is_number() ? c.rows.front()[0].get<long long>() : std::stoll(text_of(c.rows.front()[0]));
    // The count above uses the caller's parameters as they are. The page query needs two more,
    // appended last because LIMIT and OFFSET hold the last two placeholders.
    store::Params p = params;
    p.push_back(size);
    p.push_back(core::page_offset(page, size));
    // The id settles the order of entries with equal times, which batch_create makes in large
    // numbers. Without it such entries could change places between two queries, and a page could
    // repeat some and leave out others.
    store::Result r = s.execute("SELECT * FROM record_history WHERE " + where +
                                    " ORDER BY changed_at DESC, id DESC LIMIT ? OFFSET ?",
                                p);
    r.bind_rows();
    Value items = Value::array();
    // Keeps the users already read, so a page with 20 changes by one person reads that user once.
    // A user that is not found is kept as null and not looked for again.
    std::unordered_map<std::string, Value> users;
    for (const auto& row : r.rows) {
        Value entry = store::decode_row(store::table_def("record_history"), row, s.dialect());
        Value changer;
        const std::string by = text_of(entry["changed_by"]);
        // The column may be empty or hold something that is not a UUID. The entry is then shown
        // with a null changer instead of failing the whole page.
        if (!by.empty() && util::is_uuid(by)) {
            auto it = users.find(by);
            if (it == users.end()) it = users.emplace(by, store::find_row(s, "users", entry["changed_by"])).first;
            changer = it->second;
        }
        items.push_back(core::history_to_dict(entry, changer));
    }
    return items;
}

// 500 becomes 100, while 0 and negative sizes become the default of the route: 20 for one record,
// 10 for a table.
long long history_size(const Request& r, long long def) {
    long long size = query_int(r, "size", def);
    if (size > 100) size = 100;
    if (size < 1) size = def;
    return size;
}

Response record_history(Request& request) {
    auto [record, table] = record_for(request, "viewer", "no_permission_access_record");
    try {
        const long long page = std::max(1LL, query_int(request, "page", 1));
        const long long size = history_size(request, 20);
        long long total = 0;
        Value items = history_page("record_id = ?", {record["id"]}, page, size, &total);
        return web::paginated_response(items, total, page, size);
    } catch (const std::exception& e) {
        return internal_error("failed_fetch_change_history_try_again_later", e);
    }
}

// An ISO 8601 bound as the stored (UTC, zone-less) text, or nothing when it does not parse.
std::optional<std::string> time_bound(std::string text) {
    // Only a real date and time of day passes: "2020-13-45" or trailing text is no bound.
    static const std::regex iso(R"((\d{4})-(\d{2})-(\d{2}))"
                                R"((?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.\d{1,6})?)?)"
                                R"((?:Z|[+-]\d{2}(?::?\d{2})?)?)?)");
    std::smatch m;
    // regex_match needs the whole text to fit, which refuses trailing characters. The pattern
    // checks digits and separators only; the ranges are checked in the two steps below.
    if (!std::regex_match(text, m, iso)) return std::nullopt;
    const std::chrono::year_month_day day{std::chrono::year(std::stoi(m[1])),
                                          std::chrono::month(std::stoul(m[2])),
                                          std::chrono::day(std::stoul(m[3]))};
    // day.ok() knows the calendar, so 2023-02-29 is refused although it fits the pattern. Hours go
    // to 23 and minutes to 59; the minutes may be read whenever the hour matched, as the pattern
    // takes both or neither. A leap second of 60 is refused.
    if (!day.ok() || (m[4].matched && (std::stoi(m[4]) > 23 || std::stoi(m[5]) > 59)) ||
        (m[6].matched && std::stoi(m[6]) > 59))
        return std::nullopt;
    // A date alone has 10 characters and gets midnight as its time, so "2024-05-01" as an end
    // bound reaches to the first moment of that day, not to its end. Changing the text makes the
    // matches in `m` invalid; they must not be read after this.
    if (text.size() == 10) text += "T00:00:00";
    auto t = util::parse_time(text);
    if (!t) return std::nullopt;
    // Brought into the same text form in which times are stored, so that the comparison with
    // changed_at in the SQL is one of like with like.
    return util::db_time(*t);
}

Response table_history(Request& request) {
    const long long page = std::max(1LL, query_int(request, "page", 1));
    const long long size = history_size(request, 10);
    const std::string table_id = request.params["table_id"];
    Value table = record_table_for(request, "viewer", "no_permission_access_table");
    // `where` and `params` grow together from here on. Each condition added must append its values
    // in the order of its placeholders, as history_page binds them by position.
    std::string where = "table_id = ?";
    store::Params params{Value(table_id)};
    // An empty argument counts as absent, so a form that sends blank filters gets the unfiltered
    // history. A bound that is present but cannot be read is refused with 400 instead of being
    // dropped.
    if (auto v = request.arg("start_time"); v && !v->empty()) {
        auto bound = time_bound(*v);
        if (!bound) return bad_request("invalid_start_time_format_use_iso_format");
        where += " AND changed_at >= ?";
        params.push_back(*bound);
    }
    if (auto v = request.arg("end_time"); v && !v->empty()) {
        auto bound = time_bound(*v);
        if (!bound) return bad_request("invalid_end_time_format_use_iso_format");
        where += " AND changed_at <= ?";
        params.push_back(*bound);
    }
    try {
        if (auto v = request.arg("changed_by"); v && !v->empty()) {
            where += " AND (CAST(changed_by AS TEXT) = ? OR changed_by IN (SELECT id FROM users WHERE name LIKE ? "
                     "ESCAPE '\\'))";
            // The first value is compared with the id as text, so any text may be sent without
            // having to be a UUID. The second looks for it anywhere in a user's name; its % and _
            // are escaped, so "a_b" finds that very text and not "axb".
            params.push_back(*v);
            params.push_back("%" + RecordService::escape_like_pattern(*v) + "%");
        }
        if (auto v = request.arg("action"); v && !v->empty()) {
            where += " AND action = ?";
            params.push_back(*v);
        }
        long long total = 0;
        Value items = history_page(where, params, page, size, &total);
        return web::paginated_response(items, total, page, size);
    } catch (const std::exception& e) {
        return internal_error("failed_fetch_data_table_change_history_try_again_later", e);
    }
}

// ------------------------------------------------------------------ links

Value link_groups(const std::string& record_id) {
    // The view maps each field id to entries of both directions. The loops sort them into outbound
    // and inbound groups, one per field and direction, in the order in which they first appear.
    Value view = LinkService::get_record_links(record_id);
    Value outbound = Value::array(), inbound = Value::array();
    // Positions of the groups in their lists. Indexes are kept instead of pointers, because adding
    // a group can move the ones before it.
    std::unordered_map<std::string, std::size_t> out_at, in_at;
    auto& s = store::session();
    std::unordered_map<std::string, Value> fields;
    // Looks a field up once and keeps a null for one that is missing or whose id is not a UUID.
    // The reference it returns stays valid while others are added, as an unordered_map does not
    // move its elements.
    auto field = [&](const std::string& id) -> const Value& {
        auto it = fields.find(id);
        if (it == fields.end())
            it = fields.emplace(id, util::is_uuid(id) ? store::find_row(s, "fields", Value(id)) : Value()).first;
        return it->second;
    };
    for (const auto& [fid, entries] : view.items()) {
        const Value& f = field(fid);
        const Value name = f.is_null() ? Value("未知字段") : f["name"];
        for (const auto& e : entries) {
            // Whatever is not marked "outgoing", including an entry without a direction, goes to
            // the inbound side.
            const bool outgoing = e.value("direction", "") == "outgoing";
            auto& at = outgoing ? out_at : in_at;
            Value& groups = outgoing ? outbound : inbound;
            if (!at.count(fid)) {
                // Taken before the group is added, so it is the index that the new group will get.
                at[fid] = groups.size();
                if (outgoing) {
                    const std::string target = f.is_null() ? "" : links::linked_table_id(f);
                    groups.push_back({{"field_id", fid},
                                      {"field_name", name},
                                      {"target_table_id", target.empty() ? Value() : Value(target)},
                                      {"target_table_name", nullptr},
                                      {"linked_records", Value::array()}});
                } else {
                    groups.push_back({{"field_id", fid},
                                      {"field_name", name},
                                      {"source_table_id", nullptr},
                                      {"source_table_name", nullptr},
                                      {"linked_records", Value::array()}});
                }
            }
            const Value id = outgoing ? e.value("target_record_id", Value()) : e.value("source_record_id", Value());
            Value display = outgoing ? e.value("target_record", Value()) : e.value("source_record", Value());
            // An empty display value is replaced by the shared text for unnamed records, so that
            // each linked record has something to show.
            if (core::is_empty_value(display)) display = core::kUnnamedRecord;
            groups[at[fid]]["linked_records"].push_back({{"record_id", id}, {"display_value", display}});
        }
    }
    return {{"outbound", outbound}, {"inbound", inbound}};
}

Response record_links(Request& request) {
    const Value record = record_for(request, "viewer", "no_permission_access_record").record;
    try {
        return web::success_response(link_groups(text_of(record["id"])), "fetched_linked_data_successfully");
    } catch (const std::exception& e) {
        return internal_error("failed_fetch_linked_data_try_again_later", e);
    }
}

Response links_batch(Request& request) {
    Value body = body_object(request);
    const Value given = body.value("record_ids", Value());
    if (!given.is_array() || given.empty()) return bad_request("record_ids_empty");
    // The first 200 entries are used.
    std::vector<std::string> kept;
    std::size_t taken = 0;
    for (const auto& v : given) {
        if (core::is_empty_value(v)) continue;
        // Counts the entries that are not empty, repeated ones included, so the limit applies
        // before duplicates are removed: 200 copies of one id use it up and leave one record.
        if (taken++ >= 200) break;
        const std::string id = text_of(v);
        // Keeps the first place of each id. A linear search will do, as the list cannot grow
        // beyond 200.
        if (std::find(kept.begin(), kept.end(), id) == kept.end()) kept.push_back(id);
    }
    // The same idea as in sweep, with the viewer role: one check per base. A single base the
    // caller may not read refuses the whole request, and no partial result is given.
    std::set<std::string> checked;
    for (const auto& id : kept) {
        Value record = util::is_uuid(id) ? RecordService::get_record_by_id(id) : Value();
        if (record.is_null()) continue;
        Value table = find_table(record["table_id"]);
        const std::string base = table.is_null() ? "" : text_of(table["base_id"]);
        if (checked.count(base)) continue;
        if (!role_in_table(table, "viewer")) return forbidden("no_permission_access_record");
        checked.insert(base);
    }
    try {
        Value out = Value::object();
        for (const auto& id : kept) {
            Value record = util::is_uuid(id) ? RecordService::get_record_by_id(id) : Value();
            // Each kept id gets an entry in the reply. One that is malformed or has no record gets
            // two empty lists, so the client need not treat it as a special case.
            out[id] = record.is_null() ? Value{{"outbound", Value::array()}, {"inbound", Value::array()}}
                                       : link_groups(text_of(record["id"]));
        }
        return web::success_response({{"links", out}}, "fetched_linked_data_successfully");
    } catch (const std::exception& e) {
        return internal_error("failed_fetch_linked_data_try_again_later", e);
    }
}

// The field named in the path, when it belongs to the record's table; refuses
// "field_does_not_exist" (404) otherwise.
Value record_link_field(const Value& record, const std::string& field_id) {
    Value field = FieldService::get_field(field_id);
    // A field of another table is answered like one that does not exist. Without this test a
    // caller could use a record of one table together with a link field of another.
    if (field.is_null() || text_of(field["table_id"]) != text_of(record["table_id"]))
        throw web::Refusal("field_does_not_exist", 404);
    return field;
}

// A link field's settings with the table they link to; refuses a field without one.
struct LinkSettings {
    Value config;
    std::string linked_table;
};
// A config that is not an object is treated like one without a linked table. Only `linkedTableId`
// is looked for here, whereas create_child also accepts `linked_table_id`.
LinkSettings link_settings(const Value& field) {
    const Value config = core::json_or(field["config"], Value::object());
    const Value linked = config.is_object() ? config.value("linkedTableId", Value()) : Value();
    if (core::is_empty_value(linked))
        throw web::Refusal("field_configuration_missing_linked_table_id");
    return {config, text_of(linked)};
}

Response update_links(Request& request) {
    auto [record, table] = record_for(request, "editor", "no_permission_modify_record");
    Value field = record_link_field(record, request.params["field_id"]);
    if (!links::is_link_type(field)) return bad_request("field_not_link_field");
    Value body = body_object(request);
    if (body.empty()) return bad_request("request_data_empty");
    // A missing target_record_ids counts as an empty list and is passed on as such. A value of
    // another kind is refused below.
    const Value targets = body.value("target_record_ids", Value::array());
    if (!targets.is_array()) return bad_request("target_record_ids_array");
    const auto [config, linked] = link_settings(field);
    try {
        const std::string field_id = text_of(field["id"]);
        Value relation = LinkService::get_link_relation_by_field(field_id, linked);
        // The relation belonging to a link field may not exist yet, in which case the first update
        // makes it from the field's settings. `bidirectional` counts as set when it is the JSON
        // value true; a text "true" does not.
        if (relation.is_null()) {
            auto [created, reason] = LinkService::create_link_relation(
                {{"source_table_id", record["table_id"]},
                 {"target_table_id", linked},
                 {"source_field_id", field_id},
                 {"target_field_id", nullptr},
                 {"relationship_type", config.value("relationshipType", Value("one_to_many"))},
                 {"bidirectional", config.value("bidirectional", Value(false)) == true}});
            if (created.is_null())
                return bad_request(i18n::translate("auto_link_creation_failed", Value::array({reason.value_or("")})));
            QV_INFO("[records] link relation created for field " + field_id);
            relation = created;
        }
        // Judged by the relation's own type and not by the field's settings, since a relation made
        // earlier may differ from them. The targets are counted as sent, so the same id given
        // twice is refused as well.
        if (relation["relationship_type"] == "one_to_one" && targets.size() > 1)
            return bad_request("one_one_link_link_one_record");
        std::vector<std::string> ids;
        for (const auto& t : targets) ids.push_back(text_of(t));
        auto [ok, message] =
            LinkService::update_link_values(text_of(relation["id"]), text_of(record["id"]), ids, caller_id());
        if (!ok) return bad_request(message.value_or("operation_failed"));
        // The links are saved by now. A failed broadcast is logged and must not turn the reply
        // into an error, which would lead the client to repeat the change.
        try {
            realtime::CollaborationService::broadcast_if_enabled("data:record_updated", text_of(table["base_id"]),
                                                                 {{"table_id", record["table_id"]},
                                                                  {"record_id", record["id"]},
                                                                  {"field_id", field_id},
                                                                  {"target_record_ids", targets},
                                                                  {"changed_by", caller_id()},
                                                                  {"timestamp", util::iso_now_utc() + "+00:00"}});
        } catch (const std::exception& e) {
            QV_ERROR(std::string("[records] broadcast error: ") + e.what());
        }
        return web::success_response({{"updated_count", targets.size()}}, "linked_value_updated_successfully");
    } catch (const std::exception& e) {
        return internal_error("failed_update_linked_value_try_again_later", e);
    }
}

Response delete_link(Request& request) {
    const Value record = record_for(request, "editor", "no_permission_modify_record").record;
    Value field = record_link_field(record, request.params["field_id"]);
    if (!links::is_link_type(field)) return bad_request("field_not_link_field");
    // The target comes from the query string; this route reads no body.
    const std::string target = request.arg("target_record_id").value_or("");
    if (target.empty()) return bad_request("missing_target_record_id_parameter");
    const std::string linked = link_settings(field).linked_table;
    try {
        Value relation = LinkService::get_link_relation_by_field(text_of(field["id"]), linked);
        // Unlike update_links, a missing relation is not created here: without one there can be no
        // link to remove.
        if (relation.is_null()) return route_kit::plain_not_found("link_relation_does_not_exist");
        auto [ok, message] = LinkService::delete_link_value_by_target(text_of(relation["id"]), text_of(record["id"]),
                                                                      target, caller_id());
        if (!ok) return bad_request(message.value_or("operation_failed"));
        return web::success_response({{"link_relation_id", relation["id"]}}, "link_removed");
    } catch (const std::exception& e) {
        return internal_error("failed_delete_linked_value_try_again_later", e);
    }
}

// The base role needed in the linked table of a link field ("" when it has none).
bool role_in_linked_table(const Value& field, const std::string& role) {
    const std::string linked = links::linked_table_id(field);
    if (linked.empty() || !util::is_uuid(linked)) return true;  // the service refuses it
    Value table = find_table(Value(linked));
    // A linked table that is not found passes as well, since it has no base in which a role could
    // be checked. A true result therefore means "not refused here", not that the caller holds the
    // role.
    return table.is_null() || role_in_table(table, role);
}

Response link_details(Request& request) {
    const Value record = record_for(request, "viewer", "no_permission_access_record").record;
    Value field = record_link_field(record, request.params["field_id"]);
    // The linked table may belong to another base than the record, so the viewer role found by
    // record_for says nothing about the records shown here.
    if (!role_in_linked_table(field, "viewer")) return forbidden("no_permission_access_record");
    try {
        // Neither number is brought into a range here, unlike in the other paged routes; the
        // service gets them as sent.
        const long long page = query_int(request, "page", 1);
        const long long per_page = query_int(request, "per_page", 50);
        auto [result, message] = LinkService::get_linked_records_detail(text_of(record["id"]), text_of(field["id"]),
                                                                        page, per_page, request.arg("keyword"));
        if (message) return bad_request(*message);
        return web::success_response(result, "fetched_linked_record_details_successfully");
    } catch (const std::exception& e) {
        return internal_error("failed_fetch_linked_record_details_try_again_later", e);
    }
}

Response create_and_link(Request& request) {
    const Value record = record_for(request, "editor", "no_permission_create_records_table").record;
    Value body = body_object(request);
    if (body.empty()) return bad_request("request_data_empty");
    const Value values = body.value("values", Value::object());
    if (!values.is_object()) return bad_request("values_object");
    Value field = record_link_field(record, request.params["field_id"]);
    // The new record is written into the linked table, so the editor role is needed there too and
    // not just in the base of the record in the path.
    if (!role_in_linked_table(field, "editor")) return forbidden("no_permission_create_records_table");
    if (util::holds_nul(values))
        return validation_failed({{"values", Value::array({kNulRefusal})}});
    try {
        OrderedValues ordered = ordered_body(request).value("values", OrderedValues::object());
        // Checked against the linked table, whose fields the values belong to, and not against the
        // table of the record in the path.
        auto [value_links, refusal] =
            links::check_value_links(links::linked_table_id(field), ordered);
        if (refusal) return bad_request(*refusal);
        auto [result, message] = LinkService::create_and_link_record(text_of(record["id"]), text_of(field["id"]),
                                                                     Value(ordered), caller_id());
        if (message) return bad_request(*message);
        // create_and_link_record makes the record and its link to the one in the path. Link
        // members within the new record's own values are a separate matter and are applied here,
        // under the new record's id.
        if (!value_links.empty()) {
            const std::string made = text_of(result["record"]["id"]);
            if (auto refused = links::apply_value_links(made, value_links, caller_id()))
                return bad_request(*refused);
        }
        return web::success_response(result, "record_created_linked_successfully");
    } catch (const std::exception& e) {
        return internal_error("failed_create_link_record_try_again_later", e);
    }
}

Response create_child(Request& request) {
    Value parent = RecordService::get_record_by_id(request.params["record_id"]);
    if (parent.is_null()) return route_kit::plain_not_found("parent_record_does_not_exist");
    Value body = body_object(request);
    if (body.empty()) return bad_request("request_data_empty");
    const Value field_id = body.value("field_id", Value());
    if (core::is_empty_value(field_id)) return bad_request("field_id_empty");
    // Values that are not an object would be dropped without a word.
    if (!body.value("values", Value::object()).is_object()) return bad_request("values_object");
    const std::string fid = text_of(field_id);
    // This field id comes from the body, so the uuid_params check on the route does not cover it.
    // A malformed one is answered like a field that does not exist.
    Value field = util::is_uuid(fid) ? FieldService::get_field(fid) : Value();
    if (field.is_null()) return route_kit::plain_not_found("field_does_not_exist");
    if (!links::is_link_type(field)) return bad_request("field_not_link_field");
    const std::string table_id = text_of(parent["table_id"]);
    const Value config = core::json_or(field["config"], Value::object());
    Value linked = config.is_object() ? config.value("linkedTableId", Value()) : Value();
    // Settings may hold the linked table under either spelling; the second is read when the first
    // is empty.
    if (core::is_empty_value(linked) && config.is_object()) linked = config.value("linked_table_id", Value());
    // Parent and child live in one table, so both ends have to match: the field must belong to the
    // parent's table and must link back to that same table. A field of table A linking to table B
    // fails on the second test.
    if (text_of(field["table_id"]) != table_id || text_of(linked) != table_id)
        return bad_request("field_not_self_referencing_link_field_pointing_table");
    Value table = find_table(parent["table_id"]);
    if (!role_in_table(table, "editor")) return forbidden("no_permission_create_records_table");
    if (body.contains("values") && util::holds_nul(body["values"]))
        return validation_failed({{"values", Value::array({kNulRefusal})}});
    try {
        OrderedValues values = ordered_body(request).value("values", OrderedValues::object());
        auto [value_links, refusal] = links::check_value_links(table_id, values);
        if (refusal) return bad_request(*refusal);
        Value record = RecordService::create_record(table_id, values, caller_id());
        if (auto refused =
                links::apply_value_links(text_of(record["id"]), value_links, caller_id()))
            return bad_request(*refused);
        // As in update_links, the relation is made at first use, but with fixed settings: one to
        // many, in one direction, from the table to itself.
        Value relation = LinkService::get_link_relation_by_field(fid, table_id);
        if (relation.is_null()) {
            auto [created, reason] = LinkService::create_link_relation({{"source_table_id", table_id},
                                                                        {"target_table_id", table_id},
                                                                        {"source_field_id", fid},
                                                                        {"target_field_id", nullptr},
                                                                        {"relationship_type", "one_to_many"},
                                                                        {"bidirectional", false}});
            if (created.is_null()) return web::error_response("failed_create_link_relation", 500);
            relation = created;
        }
        // The link is stored from the child's side: the new record is the source and the parent
        // its single target.
        LinkService::update_link_values(text_of(relation["id"]), text_of(record["id"]), {text_of(parent["id"])},
                                        caller_id());
        // Read again because the record returned by create_record is older than the link to its
        // parent.
        record = RecordService::get_record_by_id(text_of(record["id"]));
        TableFields tf(table_id);
        return web::created_response(record_item(record, table, tf, false), "sub_record_created_successfully");
    } catch (const std::exception& e) {
        return internal_error("failed_create_sub_record_try_again_later", e);
    }
}

Response linkable_search(Request& request) {
    const std::string table_id = request.params["table_id"];
    Value table = find_table(Value(table_id));
    if (table.is_null()) return route_kit::plain_not_found("table_does_not_exist");
    try {
        std::set<std::string> excluded;
        const std::string ex = request.arg("exclude_ids").value_or("");
        std::size_t start = 0;
        // Splits at commas, trims each part and drops empty ones: "a, b,,c" gives a, b and c. An
        // empty text makes one pass that adds nothing and then leaves at the missing comma.
        while (start <= ex.size()) {
            std::size_t comma = ex.find(',', start);
            std::string part = trim_text(ex.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (!part.empty()) excluded.insert(part);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        auto [page, per_page] = paging(request, "per_page", 20, 500);
        const std::string keyword = request.arg("keyword").value_or("");
        std::vector<Value> rows;
        long long total = 0;
        auto drop_excluded = [&](std::vector<Value>& list) {
            std::erase_if(list, [&](const Value& r) { return excluded.count(text_of(r["id"])) > 0; });
        };
        if (!keyword.empty()) {
            rows = RecordService::search_records(table_id, keyword);
            // Dropped before counting and cutting out the page, so the total and the page borders
            // are those of the remaining matches.
            drop_excluded(rows);
            total = static_cast<long long>(rows.size());
            std::vector<Value> page_rows;
            // Copies the slice of the page. A page past the end starts at or beyond `total`, so
            // the loop does not run and the page is empty.
            for (long long i = core::page_offset(page, per_page);
                 i < total && page_rows.size() < std::size_t(per_page); ++i)
                page_rows.push_back(rows[static_cast<std::size_t>(i)]);
            rows = std::move(page_rows);
        } else {
            RecordPage p = RecordService::get_table_records(table_id, page, per_page);
            rows = std::move(p.records);
            total = p.total;
            drop_excluded(rows);
        }
        // A shorter form than record_items gives: id, stored values and creation time, with no
        // formulas, lookups or primary value.
        Value items = Value::array();
        for (const auto& r : rows)
            items.push_back({{"id", r["id"]},
                             {"values", core::json_or(r["values"], Value::object())},
                             {"created_at", core::iso_time(r["created_at"])}});
        return web::paginated_response(items, total, page, per_page);
    } catch (const web::APIError&) {
        throw;  // a search past its time budget
    } catch (const std::exception& e) {
        return internal_error("failed_search_records_try_again_later", e);
    }
}

}  // namespace

void set_streamed_listing(bool on) {
    // list_records reads the switch once per request, so a change applies to later listings and
    // not to one already under way.
    g_streamed_listing = on;
}

// Matches the listing and linkable-record search routes below as the application installs
// them, under "/api"; only the request line is read, as the server calls it before any handler.
// A search is left out unless its table is known to be small: one of a large table may run long,
// even through the index (a term that every record holds), and those are bounded by their
// heavy-work slots instead, so the paced searches never wait behind them.
bool is_record_search(std::string_view line) {
    if (!line.starts_with("GET ")) return false;
    line.remove_prefix(4);
    // What follows the next space, such as the protocol version, is cut off. When there is no
    // space or no '#', find returns npos and the whole rest is kept.
    line = line.substr(0, line.find(' '));
    line = line.substr(0, line.find('#'));
    const auto mark = line.find('?');
    if (mark == std::string_view::npos) return false;
    std::string_view path = line.substr(0, mark);
    const std::string_view query = line.substr(mark + 1);
    constexpr std::string_view tables = "/api/tables/";
    if (!path.starts_with(tables)) return false;
    path.remove_prefix(tables.size());
    const auto slash = path.find('/');
    // For "/api/tables/abc/records?search=x" the path is now "abc/records": the slash is at 3, the
    // table id is "abc" and the rest "/records". A slash at 0 would mean an empty id.
    if (slash == 0 || slash == std::string_view::npos) return false;
    const std::string_view rest = path.substr(slash);
    const std::string_view name = rest == "/records"          ? "search"
                                  : rest == "/records/search" ? "keyword"
                                                              : "";
    if (name.empty()) return false;
    // The arguments decoded as the handler reads them; the handler reads the first value.
    const auto args = web::parse_query(query);
    const auto found = args.find(std::string(name));
    // A search argument without text makes the handler give a plain listing, so it does not count
    // as a search here either.
    if (found == args.end() || found->second.empty()) return false;
    const auto large = RecordService::known_large_table(
        web::url_decode(path.substr(0, slash), false));
    // The result has three states: large, small and not known. An unknown size is treated like a
    // large one, so only a table known to be small gives true.
    return large && !*large;
}

void install_records_routes(web::Router& router, const std::string& prefix) {
    using access::jwt_required;
    using access::role_required;
    using web::query_rate_limit;
    using web::write_rate_limit;
    const std::string p = prefix;
    // These two wrap the whole chain of guards, so ids in the path are checked before sign-in,
    // rate limits and handler. The handlers rely on this and pass path ids on without calling
    // is_uuid themselves.
    auto rec = [](web::Handler h) { return uuid_params({"record_id"}, std::move(h)); };
    auto tab = [](web::Handler h) { return uuid_params({"table_id"}, std::move(h)); };

    // Literal segments first, so "batch" and "links" never read as record ids.
    router.put(p + "/records/batch", jwt_required(write_rate_limit(batch_update, 50, 60)));
    router.del(p + "/records/batch", jwt_required(write_rate_limit(batch_delete, 50, 60)));
    router.post(p + "/records/links/batch", jwt_required(role_required(kFiveRoles, links_batch)));
    // A search that scans the table's records (a query the index cannot answer, or a table
    // whose search texts must be rewritten first), any search of a large table, and on
    // PostgreSQL any search, runs in a heavy-work slot; searches of small tables in slots of
    // their own, so that they never wait behind long searches of large ones.
    auto searching = [](const char* name) {
        // Asked for each request by heavy_work_when. Nothing means the request runs without a
        // slot; otherwise the table's size picks the pool. `name` is the argument that holds the
        // search text, which differs between the two routes, and must point to a literal since the
        // pointer is kept.
        return [name](Request& r) -> std::optional<web::HeavyPool> {
            const std::string& table_id = r.params["table_id"];
            if (!RecordService::search_is_heavy(table_id, r.arg(name).value_or("")))
                return std::nullopt;
            return RecordService::is_large_table(table_id) ? web::HeavyPool::Common
                                                           : web::HeavyPool::Small;
        };
    };
    router.get(
        p + "/tables/<table_id>/records/search",
        tab(access::form_share_or_jwt(web::heavy_work_when(searching("keyword"), linkable_search),
                                      "table_id", {}, true)));
    router.post(p + "/tables/<table_id>/records/batch", tab(jwt_required(write_rate_limit(batch_create, 200, 60))));
    // Guards run from the outside in: id, sign-in, rate limit, then the wait for a slot. With the
    // rate limit outside, a caller over it is refused without taking up a heavy-work slot.
    router.get(p + "/tables/<table_id>/records",
               tab(jwt_required(query_rate_limit(
                   web::heavy_work_when(searching("search"), list_records), 200, 60))));
    router.post(p + "/tables/<table_id>/records", tab(jwt_required(write_rate_limit(create_record, 100, 60))));
    router.get(p + "/tables/<table_id>/history", tab(jwt_required(role_required(kFiveRoles, table_history))));

    router.get(p + "/records/<record_id>", rec(jwt_required(get_record)));
    router.put(p + "/records/<record_id>", rec(jwt_required(write_rate_limit(update_record, 100, 60))));
    router.del(p + "/records/<record_id>", rec(jwt_required(write_rate_limit(delete_record, 100, 60))));
    router.post(p + "/records/<record_id>/compute", rec(jwt_required(role_required(kFiveRoles, compute_preview))));
    router.get(p + "/records/<record_id>/history", rec(jwt_required(role_required(kFiveRoles, record_history))));
    router.get(p + "/records/<record_id>/links", rec(jwt_required(role_required(kFiveRoles, record_links))));
    // Link routes name a field as well, so both ids are checked. The kThreeRoles routes below
    // change links; the handlers then ask for the editor role in the record's base.
    auto rec_field = [](web::Handler h) { return uuid_params({"record_id", "field_id"}, std::move(h)); };
    router.put(p + "/records/<record_id>/links/<field_id>", rec_field(jwt_required(role_required(kThreeRoles, update_links))));
    router.del(p + "/records/<record_id>/links/<field_id>", rec_field(jwt_required(role_required(kThreeRoles, delete_link))));
    router.get(p + "/records/<record_id>/links/<field_id>/details",
               rec_field(jwt_required(role_required(kFiveRoles, link_details))));
    router.post(p + "/records/<record_id>/links/<field_id>/records",
                rec_field(jwt_required(role_required(kThreeRoles, create_and_link))));
    router.post(p + "/records/<record_id>/child", rec(jwt_required(write_rate_limit(create_child, 100, 60))));
}

}  // namespace quorvel::table_routes
