#include "tables/records_service.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/fields.h"
#include "core/link_settings.h"
#include "core/record_locks.h"
#include "core/records.h"
#include "store/database.h"
#include "store/record_search.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "tables/changes.h"
#include "tables/field_service.h"
#include "tables/record_pages.h"
#include "util/log.h"
#include "util/time.h"
#include "util/uuid.h"
#include "web/errors.h"

namespace quorvel::tables {

namespace {

using core::text_of;

std::optional<std::string> opt_text(const Value& v) {
    if (v.is_null()) return std::nullopt;
    return text_of(v);
}

Value opt_value(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

std::string base_id_text_of_table(const Value& table_id) {
    Value table = store::find_row(store::session(), "tables", table_id);
    return table.is_null() ? std::string() : text_of(table["base_id"]);
}

// A record deletion as told inside its transaction (the listeners remove what hangs on it).
RecordChange deleted_in_transaction(const std::string& record_id, const std::string& table_id,
                                    const std::optional<std::string>& actor) {
    RecordChange change;
    change.kind = ChangeKind::Deleted;
    change.table_id = table_id;
    change.record_id = record_id;
    change.actor = actor;
    return change;
}

// The local calendar date, read once per record for its auto numbers.
std::chrono::year_month_day local_today() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                       std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

// The SQL text of a record's stored value under the field id bound as the next parameter:
// texts as they are, lists and objects as JSON text; null for a record whose values the
// database's JSON functions cannot read, so that one record never fails a whole statement.
std::string value_text_sql() {
    const store::Dialect d = store::session().dialect();
    const std::string values =
        "(CASE WHEN " + store::json_readable_sql(d, "values") + " THEN \"values\" END)";
    return d == store::Dialect::PostgreSQL ? "(" + values + "->>?::text)"
                                           : "json_extract(" + values + ", ?)";
}
Value value_path_param(const std::string& field_id) {
    return store::session().dialect() == store::Dialect::PostgreSQL ? Value(field_id)
                                                                     : Value("$.\"" + field_id + "\"");
}

// A records row; with `raw_values` its `values` stay the stored text (see get_table_records).
Value decode_record(const store::TableDef& def, const store::Row& row, store::Dialect d,
                    bool raw_values) {
    if (!raw_values) return store::decode_row(def, row, d);
    Value out = Value::object();
    for (std::size_t i = 0; i < row.cells.size() && row.columns && i < row.columns->size(); ++i) {
        const std::string& name = (*row.columns)[i];
        const store::ColumnDef* c = def.column(name);
        out[name] = c && name != "values" ? store::decode_cell(*c, row.cells[i], d) : row.cells[i];
    }
    return out;
}

std::vector<Value> select_records(const std::string& where, const store::Params& params,
                                  const std::string& tail = "",
                                  const std::string& extra_columns = "", bool raw_values = false) {
    auto& s = store::session();
    const auto& def = store::table_def("records");
    store::Result r =
        s.execute("SELECT *" + extra_columns + " FROM records WHERE " + where + tail, params);
    r.bind_rows();
    std::vector<Value> out;
    out.reserve(r.rows.size());
    for (const auto& row : r.rows) out.push_back(decode_record(def, row, s.dialect(), raw_values));
    return out;
}

struct LoopError : std::runtime_error {
    LoopError() : std::runtime_error("records name each other in a loop") {}
};

// The record's descendants through the table's self links, each after its own descendants (the
// order they are deleted in). Throws LoopError when records name each other in a loop.
void collect_descendants(const Value& record_id, const Value& table_id,
                         const std::vector<Value>& self_fields,
                         std::unordered_set<std::string>& in_progress,
                         std::unordered_set<std::string>& seen, std::vector<Value>& order) {
    const std::string id = text_of(record_id);
    for (const auto& field : self_fields) {
        const std::string pattern = "%" + RecordService::escape_like_pattern(id) + "%";
        auto children = select_records("table_id = ? AND " + value_text_sql() + " LIKE ? ESCAPE '\\'",
                                       {table_id, value_path_param(text_of(field["id"])), Value(pattern)});
        for (auto& child : children) {
            const std::string cid = text_of(child["id"]);
            if (in_progress.count(cid)) throw LoopError();
            if (seen.count(cid)) continue;
            in_progress.insert(cid);
            collect_descendants(child["id"], table_id, self_fields, in_progress, seen, order);
            in_progress.erase(cid);
            seen.insert(cid);
            order.push_back(std::move(child));
        }
    }
}

std::vector<Value> descendants_of(const std::string& record_id, const Value& table_id,
                                  const std::vector<Value>& self_fields) {
    std::unordered_set<std::string> in_progress{record_id}, seen;
    std::vector<Value> order;
    collect_descendants(Value(record_id), table_id, self_fields, in_progress, seen, order);
    return order;
}

// Nodes of a table's records keyed by id, with each record's parent (when it is a record of
// the table), in load order.
struct TreeIndex {
    std::vector<Value> records;
    std::unordered_map<std::string, std::size_t> index;
    std::vector<std::optional<std::size_t>> parent;
    std::vector<std::vector<std::size_t>> children;
};

TreeIndex build_index(const std::string& table_id, const std::string& parent_field_id) {
    TreeIndex t;
    if (!util::is_uuid(table_id)) return t;
    t.records = store::select_rows(store::session(), "records", "table_id = ?", {Value(table_id)});
    for (std::size_t i = 0; i < t.records.size(); ++i) t.index[text_of(t.records[i]["id"])] = i;
    t.parent.assign(t.records.size(), std::nullopt);
    t.children.assign(t.records.size(), {});
    for (std::size_t i = 0; i < t.records.size(); ++i) {
        const Value values = core::json_or(t.records[i]["values"], Value::object());
        if (!values.is_object() || !values.contains(parent_field_id)) continue;
        const Value& p = values[parent_field_id];
        std::string pid;
        if (p.is_array()) {
            if (p.empty()) continue;
            pid = text_of(p[0]);
        } else if (!p.is_null()) {
            pid = text_of(p);
        } else {
            continue;
        }
        auto it = t.index.find(pid);
        if (it == t.index.end()) continue;
        t.parent[i] = it->second;
        t.children[it->second].push_back(i);
    }
    return t;
}

Value make_node(const TreeIndex& t, std::size_t i, int depth, const std::vector<bool>* keep) {
    Value node = {{"id", t.records[i]["id"]},
                  {"values", core::json_or(t.records[i]["values"], Value::object())},
                  {"children", Value::array()},
                  {"depth", depth <= 3 ? depth : 0},
                  {"has_children", !t.children[i].empty()}};
    for (std::size_t c : t.children[i]) {
        if (keep && !(*keep)[c]) continue;
        node["children"].push_back(make_node(t, c, depth + 1, keep));
    }
    return node;
}

}  // namespace

std::string record_updated_at_text(const Value& record) { return text_of(core::iso_time(core::member(record, "updated_at"))); }

// ------------------------------------------------------------------ helpers

Value RecordService::format_date_value(const Value& value, const Value& field) {
    if (value.is_null()) return value;
    const std::string type = text_of(core::member(field, "type"));
    if (type != "date" && type != "date_time") return value;
    if (!value.is_string()) {
        // Other kinds are read through their text form; what does not parse stays unchanged.
        Value formatted = format_date_default_value(type, Value(core::value_text(value)));
        return formatted.is_string() && formatted != Value(core::value_text(value)) ? formatted : value;
    }
    if (value == "now") return value;
    return format_date_default_value(type, value);
}

std::string RecordService::escape_like_pattern(const std::string& text) {
    return core::escape_like_pattern(text);
}

std::int64_t RecordService::get_next_auto_number_sequence(const std::string& table_id, const std::string& field_id,
                                                          const Value& field) {
    return FieldService::next_auto_number_sequence(table_id, field_id, field);
}

namespace {

// What creating a record does with each field of its table, read once for all the records of a
// creation: the date fields whose given values are normalised, the defaults of absent fields
// and the auto-number fields, each in field order.
struct CreationRules {
    struct Default {
        std::string id;
        Value value;
        bool now = false;        // "now": the current UTC time, read for each record
        const char* now_format;  // "%Y-%m-%dT%H:%M:%SZ" on a date_time field, else "%Y-%m-%d"
    };
    std::vector<std::pair<std::string, const Value*>> dates, numbered;
    std::vector<Default> defaults;

    explicit CreationRules(const std::vector<Value>& fields) {
        for (const auto& f : fields) {
            const Value& type = f["type"];
            std::string id = text_of(f["id"]);
            if (type == "date" || type == "date_time") dates.emplace_back(id, &f);
            if (type == "auto_number") numbered.emplace_back(id, &f);
            Value def;
            try {
                def = core::get_default_value(f);
            } catch (const std::exception&) {
                continue;
            }
            if (def.is_null()) continue;
            const bool now = def == "now";
            defaults.push_back({std::move(id), std::move(def), now,
                                type == "date_time" ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d"});
        }
    }

    // Dates normalised and defaults filled in; `J` is the JSON type the caller holds values in.
    template <class J>
    void fill_in_place(J& values) const {
        for (const auto& [id, field] : dates) {
            auto it = values.find(id);
            if (it != values.end()) *it = J(RecordService::format_date_value(Value(*it), *field));
        }
        for (const auto& d : defaults) {
            if (values.contains(d.id)) continue;
            values[d.id] = d.now ? J(util::format_utc(util::now_utc(), d.now_format)) : J(d.value);
        }
    }
};

// Whether the values still need a number for the auto-number field `fid`.
template <class J>
bool needs_number(const J& values, const std::string& fid) {
    auto it = values.find(fid);
    return it == values.end() || core::is_empty_value(Value(*it));
}

}  // namespace

OrderedValues RecordService::prepare_new_values(const std::string& table_id,
                                                const std::vector<Value>& fields,
                                                OrderedValues given) {
    const CreationRules rules(fields);
    OrderedValues values = given.is_object() ? std::move(given) : OrderedValues::object();
    rules.fill_in_place(values);
    const auto today = local_today();
    for (const auto& [fid, field] : rules.numbered) {
        if (!needs_number(values, fid)) continue;
        const std::int64_t seq = get_next_auto_number_sequence(table_id, fid, *field);
        values[fid] = core::generate_auto_number(*field, seq, today);
    }
    return values;
}

std::vector<Value> RecordService::prepare_new_values_batch(const std::string& table_id,
                                                           const std::vector<Value>& fields,
                                                           std::vector<Value> given) {
    const CreationRules rules(fields);
    std::vector<Value>& out = given;
    std::vector<std::chrono::year_month_day> days;
    days.reserve(given.size());
    for (Value& values : out) {
        rules.fill_in_place(values);
        days.push_back(local_today());
    }
    // Each auto-number field draws the numbers of the whole batch at once; they go to the
    // records in entry order, as drawing them one record at a time would.
    for (const auto& [fid, field] : rules.numbered) {
        std::vector<std::size_t> numbered;
        for (std::size_t i = 0; i < out.size(); ++i)
            if (needs_number(out[i], fid)) numbered.push_back(i);
        if (numbered.empty()) continue;
        const std::int64_t first = FieldService::next_auto_number_sequence(
            table_id, fid, *field, static_cast<std::int64_t>(numbered.size()));
        for (std::size_t k = 0; k < numbered.size(); ++k)
            out[numbered[k]][fid] = core::generate_auto_number(
                *field, first + static_cast<std::int64_t>(k), days[numbered[k]]);
    }
    return out;
}

std::vector<Value> RecordService::get_self_referencing_link_fields(const std::string& table_id) {
    std::vector<Value> out;
    for (const auto& f : FieldService::get_all_fields(table_id))
        if (f["type"] == "link_to_record" && core::linked_table_id(f) == table_id) out.push_back(f);
    return out;
}

// ------------------------------------------------------------------ reads

namespace {

// A whole number of at least 1 from the environment; `fallback` when unset or not such a number.
long long env_whole(const char* name, long long fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    return end && *end == '\0' && n >= 1 ? n : fallback;
}

// Whether each table lately searched or listed holds at least small_table_records() records, and
// when that was learnt. Searches choose their heavy-work slots by it, and the server's queue
// reads it before any handler runs, so it is kept in memory; an entry older than kSizeFresh is
// learnt again.
struct TableSize {
    bool large = false;
    std::chrono::steady_clock::time_point noted;
};
std::mutex g_sizes_mutex;
std::unordered_map<std::string, TableSize> g_sizes;
constexpr auto kSizeFresh = std::chrono::seconds(30);
constexpr std::size_t kMaxSizes = 4096;

std::int64_t small_table_records() {
    return env_whole("SEARCH_SMALL_TABLE_RECORDS", 10000);
}

void note_table_size(const std::string& table_id, std::int64_t records) {
    std::lock_guard lock(g_sizes_mutex);
    if (g_sizes.size() >= kMaxSizes && !g_sizes.count(table_id)) g_sizes.clear();
    g_sizes[table_id] = {records >= small_table_records(), std::chrono::steady_clock::now()};
}

// Runs a search's statements (`run`) under the search time budget: a statement still running
// when it ends is stopped, and the search refused. Every search has it, also one the index
// answers: a term that every record holds makes even the index read them all.
template <class F>
auto within_search_budget(F&& run) -> decltype(run()) {
    const std::chrono::milliseconds budget(env_whole("SEARCH_TIME_BUDGET_MS", 5000));
    store::StatementDeadline deadline(store::session(), std::chrono::steady_clock::now() + budget);
    try {
        return run();
    } catch (const store::DatabaseError& e) {
        if (!e.timed_out()) throw;
        throw web::APIError("search_took_too_long_use_longer_term", 422, "search_timeout");
    }
}

}  // namespace

namespace {

// Where listings of a table stand, valid while the table's row set is unchanged: for each
// position a page began or ended at, the sort key (created_at, id) of the row at that position
// (`at`: where a page began) or of the row just before it (where a page ended), and the row
// count. A listing that goes on from a known position seeks there instead of skipping rows one
// by one; a page read again seeks to its own first row.
struct Position {
    Value created_at, id;
    bool at = false;
};
struct ListingPositions {
    std::uint64_t version = 0;
    std::optional<long long> total;
    std::map<long long, Position> keys;
};
std::mutex g_positions_mutex;
std::unordered_map<std::string, ListingPositions> g_positions;
constexpr std::size_t kMaxListedTables = 512, kMaxPositions = 256;
// Rows a PostgreSQL page may skip and still be read whole in one statement.
constexpr long long kWholeRowSkip = 200;

}  // namespace

RecordPage RecordService::get_table_records(const std::string& table_id, long long page, long long per_page) {
    return read_table_page(table_id, page, per_page, false);
}

RecordPage read_table_page(const std::string& table_id, long long page, long long per_page,
                           bool raw_values) {
    RecordPage out;
    if (!util::is_uuid(table_id)) {
        store::check_uuid_value(Value(table_id));
        return out;
    }
    auto& s = store::session();
    const long long offset = core::page_offset(page, per_page);
    const long long limit = std::max(0LL, per_page);
    // Positions are kept on both databases, under a version that changes when the table's
    // order may have: the table's own record order version, moved on by records inserted,
    // deleted or moved by any connection or process (on PostgreSQL it comes with the table's
    // record count, kept by the writes, so a listing never counts the table's rows there). On
    // SQLite the index also gives each row's rowid, which finds the row without the id index.
    // Inside a transaction nothing is kept or used: what it sees may yet be rolled back.
    const bool by_rowid = s.dialect() == store::Dialect::SQLite;
    const bool kept = !s.in_transaction();
    const std::optional<store::RecordCount> counted = store::record_count(s, table_id);
    std::uint64_t version = 0;
    std::optional<std::pair<long long, Position>> from;
    std::optional<long long> known_total;
    if (counted) known_total = counted->total;
    if (kept) {
        const auto order = counted ? std::optional<std::int64_t>(counted->version)
                                   : store::record_order_version(s, table_id);
        version = order ? static_cast<std::uint64_t>(*order) : s.row_set_version("records");
        std::lock_guard lock(g_positions_mutex);
        auto it = g_positions.find(table_id);
        if (it != g_positions.end() && it->second.version == version) {
            if (!known_total) known_total = it->second.total;
            auto at = it->second.keys.upper_bound(offset);
            if (at != it->second.keys.begin()) {
                --at;
                from = *at;
            }
        }
    }
    // Order and cut on the narrow columns first (the index holds them), then read the page's
    // rows by id: the cut never reads the values of the records it skips. On PostgreSQL a cut
    // that skips few rows (a seek from a known position, or the first pages) reads the whole
    // rows at once, which saves a round trip to the server.
    const long long skipped = from ? offset - from->first : offset;
    const bool whole_rows = !by_rowid && skipped <= kWholeRowSkip;
    const std::string columns = whole_rows ? "*" : by_rowid ? "id, created_at, rowid" : "id, created_at";
    store::Result ids =
        from ? s.execute("SELECT " + columns +
                             " FROM records WHERE table_id = ? AND (created_at, id) " +
                             (from->second.at ? "<=" : "<") +
                             " (?, ?) ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
                         {Value(table_id), from->second.created_at, from->second.id, Value(limit),
                          Value(skipped)})
             : s.execute("SELECT " + columns +
                             " FROM records WHERE table_id = ? ORDER BY created_at DESC, id DESC "
                             "LIMIT ? OFFSET ?",
                         {Value(table_id), Value(limit), Value(offset)});
    // The sort keys (created_at, id) of the page's first and last rows, as the database gave them.
    std::optional<std::pair<Value, Value>> first_key, last_key;
    if (whole_rows) {
        if (!ids.rows.empty()) {
            std::size_t id_at = 0, created_at = 0;
            for (std::size_t i = 0; i < ids.columns.size(); ++i) {
                if (ids.columns[i] == "id") id_at = i;
                if (ids.columns[i] == "created_at") created_at = i;
            }
            first_key =
                std::pair<Value, Value>{ids.rows.front()[created_at], ids.rows.front()[id_at]};
            last_key = std::pair<Value, Value>{ids.rows.back()[created_at], ids.rows.back()[id_at]};
            ids.bind_rows();
            const auto& def = store::table_def("records");
            out.records.reserve(ids.rows.size());
            for (const auto& row : ids.rows)
                out.records.push_back(decode_record(def, row, s.dialect(), raw_values));
        }
    } else if (!ids.rows.empty()) {
        first_key = std::pair<Value, Value>{ids.rows.front()[1], ids.rows.front()[0]};
        last_key = std::pair<Value, Value>{ids.rows.back()[1], ids.rows.back()[0]};
        store::Params params;
        std::string marks;
        for (const auto& row : ids.rows) {
            marks += marks.empty() ? "?" : ", ?";
            params.push_back(by_rowid ? row[2] : row[0]);
        }
        std::vector<Value> rows =
            select_records(std::string(by_rowid ? "rowid IN (" : "id IN (") + marks + ")", params,
                           "", "", raw_values);
        std::unordered_map<std::string, std::size_t> at;
        for (std::size_t i = 0; i < rows.size(); ++i) at[text_of(rows[i]["id"])] = i;
        for (const auto& row : ids.rows) {
            auto it = at.find(text_of(row[0]));
            if (it != at.end()) out.records.push_back(std::move(rows[it->second]));
        }
    }
    if (known_total) {
        out.total = *known_total;
    } else {
        auto c = s.execute("SELECT COUNT(*) FROM records WHERE table_id = ?", {Value(table_id)});
        out.total = c.rows.front()[0].is_number() ? c.rows.front()[0].get<std::int64_t>()
                                                   : std::stoll(text_of(c.rows.front()[0]));
    }
    if (!s.in_transaction()) note_table_size(table_id, out.total);
    if (kept) {
        std::lock_guard lock(g_positions_mutex);
        if (g_positions.size() >= kMaxListedTables && !g_positions.count(table_id)) g_positions.clear();
        ListingPositions& p = g_positions[table_id];
        if (p.version != version) p = ListingPositions{version, std::nullopt, {}};
        p.total = out.total;
        if (!ids.rows.empty()) {
            if (p.keys.size() >= kMaxPositions) {
                // Thinned out evenly, so the kept positions still cover the whole table.
                bool drop = false;
                for (auto it = p.keys.begin(); it != p.keys.end(); drop = !drop)
                    it = drop ? p.keys.erase(it) : std::next(it);
            }
            p.keys[offset + static_cast<long long>(ids.rows.size())] =
                Position{last_key->first, last_key->second, false};
            if (offset > 0 && !p.keys.count(offset))
                p.keys[offset] = Position{first_key->first, first_key->second, true};
        }
    }
    return out;
}

Value RecordService::get_record_by_id(const std::string& record_id) {
    return store::find_row(store::session(), "records", Value(record_id));
}

namespace {

// The fields a search looks in: none at all (it matches nothing), or the kept ids, where an empty
// list stands for a table without fields, whose every record matches.
struct SearchFields {
    bool nothing = false;
    std::vector<std::string> ids;
};

SearchFields search_fields(const std::string& table_id,
                           const std::optional<std::vector<std::string>>& field_ids) {
    std::vector<std::string> ids;
    if (field_ids) {
        ids = *field_ids;
    } else {
        for (const auto& f : FieldService::get_all_fields(table_id)) ids.push_back(text_of(f["id"]));
    }
    SearchFields out;
    for (const auto& id : ids)
        if (util::is_hyphenated_uuid(id)) out.ids.push_back(id);
    out.nothing = !ids.empty() && out.ids.empty();
    return out;
}

// The rows of a table a search reads, as a SELECT of `id`, `created_at` and `bad` (1 for a row
// whose stored values the database cannot read, which is read and skipped): with fields to look
// in, the matches and the unreadable rows; without, every row. A search over all of the table's
// fields for a query the index answers exactly reads the index; any other scans the records.
struct SearchSql {
    std::string rows;
    store::Params params;
    // Through the index: the matches and the unreadable rows apart.
    std::optional<store::RecordSearchIndexSql> index;
};

// Whether the search's statements run under the time budget: a scan, and on PostgreSQL any.
SearchSql search_sql(const std::string& table_id, const std::string& query,
                     const SearchFields& fields, bool all_fields) {
    auto& s = store::session();
    const std::string pattern = "%" + RecordService::escape_like_pattern(query) + "%";
    if (all_fields && RecordService::search_uses_index(table_id, query)) {
        store::RecordSearchIndexSql q =
            store::record_search_index_sql(s.dialect(), table_id, query, pattern);
        return {q.rows, q.params, q};
    }
    SearchSql out{"", {store::check_uuid_value(Value(table_id))}, std::nullopt};
    std::string where = "table_id = ?", unreadable = "0";
    if (!fields.ids.empty()) {
        const store::RecordSearchSql q = store::record_search_sql(s.dialect(), pattern, fields.ids);
        where += " AND " + q.selects;
        out.params.insert(out.params.end(), q.params.begin(), q.params.end());
        unreadable = q.unreadable;
    }
    out.rows = "SELECT id, created_at, " + unreadable + " AS bad FROM records WHERE " + where;
    return out;
}

void warn_unreadable(const std::string& record_id, const std::string& table_id) {
    QV_WARNING("[RecordService] search_records skipped record " + record_id + " of table " +
               table_id + ": its stored values are not JSON the database reads");
}

// Matches come oldest first, in the order of the table's (created_at, id) index.
const std::string kSearchOrder = " ORDER BY created_at, id";

std::int64_t count_of(const Value& cell) {
    return cell.is_number() ? cell.get<std::int64_t>() : std::stoll(text_of(cell));
}

}  // namespace

namespace {

// The records of a page in the order of `ids`; with `raw_values` their `values` stay the stored
// text (see read_table_page).
std::vector<Value> records_in_order(const std::vector<Value>& ids, bool raw_values) {
    if (ids.empty()) return {};
    store::Params params;
    std::string marks;
    for (const auto& id : ids) {
        marks += marks.empty() ? "?" : ", ?";
        params.push_back(id);
    }
    std::vector<Value> rows = select_records("id IN (" + marks + ")", params, "", "", raw_values);
    std::unordered_map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < rows.size(); ++i) at[text_of(rows[i]["id"])] = i;
    std::vector<Value> out;
    for (const auto& id : ids) {
        auto it = at.find(text_of(id));
        if (it != at.end()) out.push_back(std::move(rows[it->second]));
    }
    return out;
}

// Matches that one pass over the index reads, orders and pages by itself; a larger set is
// counted in a pass of its own.
constexpr long long kFewMatches = 2000;
// A page of a larger set is first looked for by reading the table's records in order, each
// checked against its text, when at most this many records per row of the page and before it
// would be read: the pass stops at the page's end instead of ordering every match.
constexpr long long kProbeRowsPerMatch = 8;

// A page through the index. The first pass reads at most kFewMatches + 1 matches with the
// unreadable rows, ordered; when it holds them all, it answers the count and the page. A larger
// set is counted; its page comes from the records in order where matches are dense, else from
// the matches ordered by the database.
RecordPage index_page(const store::RecordSearchIndexSql& q, const std::string& table_id,
                      long long page, long long per_page, bool raw_values) {
    auto& s = store::session();
    RecordPage out;
    const long long offset = core::page_offset(page, per_page);
    const long long limit = std::max(0LL, per_page);
    store::Params params = q.match_params;
    params.push_back(Value(kFewMatches + 1));
    params.insert(params.end(), q.unreadable_params.begin(), q.unreadable_params.end());
    store::Result first = s.execute_unprepared(
        "SELECT 0 AS bad, id, created_at FROM (SELECT id, created_at FROM (" + q.matches +
            ") AS m LIMIT ?) AS few UNION ALL SELECT 1, id, created_at FROM (" + q.unreadable +
            ") AS u ORDER BY bad, created_at, id",
        params);
    long long found = 0;
    std::vector<Value> page_ids;
    for (const auto& row : first.rows) {
        if (count_of(row[0]) == 1) {
            warn_unreadable(text_of(row[1]), table_id);
            continue;
        }
        if (found >= offset && found - offset < limit) page_ids.push_back(row[1]);
        ++found;
    }
    if (found <= kFewMatches) {
        out.total = found;
        out.records = records_in_order(page_ids, raw_values);
        return out;
    }
    store::Result c =
        s.execute_unprepared("SELECT COUNT(*) FROM (" + q.matches + ") AS m", q.match_params);
    out.total = count_of(c.rows.front()[0]);
    if (offset >= out.total || limit == 0) return out;
    const long long wanted = std::min(limit, out.total - offset);
    page_ids.clear();
    const long long rows_read = (offset + limit) * kProbeRowsPerMatch;
    if (!q.probe.empty() && rows_read <= out.total) {
        params = {store::check_uuid_value(Value(table_id)), Value(rows_read)};
        params.insert(params.end(), q.probe_params.begin(), q.probe_params.end());
        params.push_back(Value(limit));
        params.push_back(Value(offset));
        store::Result probe = s.execute_unprepared(
            "SELECT r.id FROM (SELECT id, created_at FROM records WHERE table_id = ?" +
                kSearchOrder + " LIMIT ?) AS r JOIN record_search s ON s.record_id = r.id WHERE " +
                q.probe + " ORDER BY r.created_at, r.id LIMIT ? OFFSET ?",
            params);
        // The records read hold the page whole when it is full (or reaches the last match).
        if (static_cast<long long>(probe.rows.size()) >= wanted)
            for (const auto& row : probe.rows) page_ids.push_back(row[0]);
    }
    if (page_ids.empty()) {
        params = q.match_params;
        params.push_back(Value(limit));
        params.push_back(Value(offset));
        store::Result ids = s.execute_unprepared(
            "SELECT id FROM (" + q.matches + ") AS m" + kSearchOrder + " LIMIT ? OFFSET ?",
            params);
        for (const auto& row : ids.rows) page_ids.push_back(row[0]);
    }
    out.records = records_in_order(page_ids, raw_values);
    return out;
}

// A page of a search that scans: one pass over the table's records.
RecordPage scan_page(const SearchSql& sql, const std::string& table_id, long long page,
                     long long per_page, bool raw_values) {
    RecordPage out;
    // One pass selects the sort keys of the rows the search reads; from them come the count of
    // the matches (kind 0), the unreadable rows (kind 1) and the page's ids with their positions
    // (kind 2).
    store::Params params = sql.params;
    params.push_back(Value(std::max(0LL, per_page)));
    params.push_back(Value(core::page_offset(page, per_page)));
    store::Result r = store::session().execute(
        "WITH m AS MATERIALIZED (" + sql.rows +
            ") SELECT 0 AS kind, NULL AS id, COUNT(*) AS n FROM m WHERE bad = 0 "
            "UNION ALL SELECT 1, id, 0 FROM m WHERE bad = 1 "
            "UNION ALL SELECT 2, id, ROW_NUMBER() OVER (" +
            kSearchOrder.substr(1) + ") FROM (SELECT id, created_at FROM m WHERE bad = 0" +
            kSearchOrder + " LIMIT ? OFFSET ?) AS p",
        params);
    std::vector<std::pair<std::int64_t, Value>> ids;
    for (const auto& row : r.rows) {
        const std::int64_t kind = count_of(row[0]);
        if (kind == 0) out.total = count_of(row[2]);
        if (kind == 1) warn_unreadable(text_of(row[1]), table_id);
        if (kind == 2) ids.emplace_back(count_of(row[2]), row[1]);
    }
    if (ids.empty()) return out;
    std::sort(ids.begin(), ids.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Value> page_ids;
    for (auto& [pos, id] : ids) page_ids.push_back(std::move(id));
    out.records = records_in_order(page_ids, raw_values);
    return out;
}

}  // namespace

bool RecordService::search_uses_index(const std::string& table_id, const std::string& query) {
    if (!store::record_search_indexable(query)) return false;
    auto& s = store::session();
    if (store::record_search_ready(s, table_id)) return true;
    // A field added or removed left the table's texts stale: they are written again first;
    // when that fails, the scan answers.
    try {
        store::rebuild_record_search(s, table_id);
        return store::record_search_ready(s, table_id);
    } catch (const std::exception& e) {
        QV_WARNING("[RecordService] search texts of table " + table_id +
                   " not rewritten, the search scans: " + e.what());
        return false;
    }
}

bool RecordService::search_is_heavy(const std::string& table_id, const std::string& query) {
    if (query.empty()) return false;
    if (!store::record_search_indexable(query)) return true;
    try {
        auto& s = store::session();
        // The index reads every record a term is in: on PostgreSQL its trigram lookup and recheck
        // grow with them (hundreds of milliseconds for a common term over a million records), so
        // any search is heavy there; SQLite's full-text lookup stays cheap for a small table,
        // but a term that each of a million records holds takes seconds.
        if (s.dialect() == store::Dialect::PostgreSQL) return true;
        return !store::record_search_ready(s, table_id) || is_large_table(table_id);
    } catch (const std::exception&) {
        return true;
    }
}

std::optional<bool> RecordService::known_large_table(const std::string& table_id) {
    std::lock_guard lock(g_sizes_mutex);
    auto it = g_sizes.find(table_id);
    if (it == g_sizes.end() || std::chrono::steady_clock::now() - it->second.noted > kSizeFresh)
        return std::nullopt;
    return it->second.large;
}

bool RecordService::is_large_table(const std::string& table_id) {
    if (auto known = known_large_table(table_id)) return *known;
    const std::int64_t bound = small_table_records();
    auto& s = store::session();
    std::int64_t n = 0;
    // PostgreSQL keeps each table's record count; elsewhere the records are counted, only up to
    // the bound: as cheap for a table of millions as for one of 10,000.
    if (const auto kept = store::record_count(s, table_id)) {
        n = kept->total;
    } else {
        store::Result c = s.execute(
            "SELECT COUNT(*) FROM (SELECT 1 FROM records WHERE table_id = ? LIMIT ?) AS r",
            {store::check_uuid_value(Value(table_id)), Value(bound)});
        n = count_of(c.rows.front()[0]);
    }
    note_table_size(table_id, n);
    return n >= bound;
}

std::vector<Value> RecordService::search_records(
    const std::string& table_id, const std::string& query,
    const std::optional<std::vector<std::string>>& field_ids) {
    const SearchFields fields = search_fields(table_id, field_ids);
    if (fields.nothing) return {};
    const SearchSql sql = search_sql(table_id, query, fields, !field_ids && !fields.ids.empty());
    auto& s = store::session();
    // On SQLite the index's matches are gathered once and their records then read by id: joined
    // as a subquery, the matches may be planned inside a scan of the table's records.
    const std::string text =
        sql.index && s.dialect() == store::Dialect::SQLite
            ? "WITH m AS MATERIALIZED (" + sql.rows +
                  ") SELECT records.*, m.bad AS unreadable FROM m CROSS JOIN records ON "
                  "records.id = m.id ORDER BY records.created_at, records.id"
            : "SELECT records.*, m.bad AS unreadable FROM records JOIN (" + sql.rows +
                  ") AS m ON m.id = records.id ORDER BY records.created_at, records.id";
    store::Result r = within_search_budget([&] {
        return sql.index ? s.execute_unprepared(text, sql.params) : s.execute(text, sql.params);
    });
    r.bind_rows();
    const auto& def = store::table_def("records");
    std::vector<Value> found;
    found.reserve(r.rows.size());
    for (const auto& cells : r.rows) {
        Value row = store::decode_row(def, cells, s.dialect());
        const bool unreadable = row.value("unreadable", Value(0)) == 1;
        row.erase("unreadable");
        if (unreadable)
            warn_unreadable(text_of(row["id"]), table_id);
        else
            found.push_back(std::move(row));
    }
    return found;
}

RecordPage RecordService::search_page(const std::string& table_id, const std::string& query,
                                      long long page, long long per_page,
                                      const std::optional<std::vector<std::string>>& field_ids) {
    return read_search_page(table_id, query, page, per_page, false, field_ids);
}

RecordPage read_search_page(const std::string& table_id, const std::string& query, long long page,
                            long long per_page, bool raw_values,
                            const std::optional<std::vector<std::string>>& field_ids) {
    RecordPage out;
    const SearchFields fields = search_fields(table_id, field_ids);
    if (fields.nothing) return out;
    const SearchSql sql = search_sql(table_id, query, fields, !field_ids && !fields.ids.empty());
    return within_search_budget([&] {
        if (sql.index) return index_page(*sql.index, table_id, page, per_page, raw_values);
        return scan_page(sql, table_id, page, per_page, raw_values);
    });
}

Value RecordService::get_tree_records(const std::string& table_id, const std::string& parent_field_id) {
    TreeIndex t = build_index(table_id, parent_field_id);
    Value roots = Value::array();
    for (std::size_t i = 0; i < t.records.size(); ++i)
        if (!t.parent[i]) roots.push_back(make_node(t, i, 0, nullptr));
    return roots;
}

Value RecordService::get_filtered_tree_records(const std::string& table_id, const std::string& parent_field_id,
                                               const std::string& search) {
    TreeIndex t = build_index(table_id, parent_field_id);
    const std::string needle = core::lower(search);
    std::vector<bool> keep(t.records.size(), false);
    for (std::size_t i = 0; i < t.records.size(); ++i) {
        const Value values = core::json_or(t.records[i]["values"], Value::object());
        const std::string rendering = core::lower(values.dump(-1, ' ', false, Value::error_handler_t::replace));
        if (rendering.find(needle) == std::string::npos) continue;
        std::optional<std::size_t> at = i;
        while (at && !keep[*at]) {
            keep[*at] = true;
            at = t.parent[*at];
        }
    }
    Value roots = Value::array();
    for (std::size_t i = 0; i < t.records.size(); ++i)
        if (!t.parent[i] && keep[i]) roots.push_back(make_node(t, i, 0, &keep));
    return roots;
}

// ------------------------------------------------------------------ writes

namespace {

// A client document as the sorted kind that records hold, its texts moved rather than copied.
Value take_json(OrderedValues& v) {
    if (v.is_string()) return Value(std::move(v.get_ref<std::string&>()));
    if (v.is_array()) {
        Value out = Value::array();
        for (auto& item : v) out.push_back(take_json(item));
        return out;
    }
    if (v.is_object()) {
        Value out = Value::object();
        for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = take_json(it.value());
        return out;
    }
    return Value(v);
}

// The columns of a records row but its values: read back after a write that knows the values.
const std::string& record_columns_but_values() {
    static const std::string columns = [] {
        std::string out;
        for (const auto& c : store::table_def("records").columns)
            if (c.name != "values") out += (out.empty() ? "" : ", ") + store::quote_ident(c.name);
        return out;
    }();
    return columns;
}

// The row of a record just written, its values being `values` (which the write stored).
Value written_record(const Value& record_id, Value values) {
    auto& s = store::session();
    store::Result r =
        s.execute("SELECT " + record_columns_but_values() + " FROM records WHERE id = ?",
                  {store::encode_cell(*store::table_def("records").column("id"), record_id)});
    r.bind_rows();
    if (r.rows.empty()) return Value();
    Value row = store::decode_row(store::table_def("records"), r.rows.front(), s.dialect());
    row["values"] = std::move(values);
    return row;
}

// A value's JSON text as the JSON columns store it.
std::string stored_text(const Value& v) {
    return store::json_text(v);
}

// A record's values after an update, as the JSON text a JSON column stores for the merged
// document (members in key order): the stored members `old` (an object, or nothing) with the
// given members (`key`, already written as text) replacing or joining them. Written member by
// member, so that neither the merged document nor a copy of the given values is built.
struct GivenValue {
    std::string key;
    Value value;
    std::string text;  // stored_text(value)
};

std::string merged_values_text(const Value* old, const std::vector<GivenValue>& given) {
    std::map<std::string_view, const std::string*> given_texts;
    for (const auto& g : given) given_texts[g.key] = &g.text;
    std::size_t size = 2;
    for (const auto& g : given) size += g.key.size() + g.text.size() + 4;
    std::string out;
    out.reserve(size);
    out += '{';
    bool first = true;
    auto member = [&](const std::string& key, const std::string* text, const Value* value) {
        if (!first) out += ',';
        first = false;
        out += stored_text(Value(key));
        out += ':';
        if (text)
            out += *text;
        else
            out += stored_text(*value);
    };
    auto next_given = given_texts.begin();
    if (old && old->is_object()) {
        for (auto it = old->begin(); it != old->end(); ++it) {
            // Given members that sort before this stored one come first.
            while (next_given != given_texts.end() && next_given->first < it.key()) {
                member(std::string(next_given->first), next_given->second, nullptr);
                ++next_given;
            }
            if (next_given != given_texts.end() && next_given->first == it.key()) {
                member(it.key(), next_given->second, nullptr);
                ++next_given;
            } else {
                member(it.key(), nullptr, &it.value());
            }
        }
    }
    for (; next_given != given_texts.end(); ++next_given)
        member(std::string(next_given->first), next_given->second, nullptr);
    out += '}';
    return out;
}

// Whether a member of `set` names a field of the table as stored now (a field another process
// added a moment ago included), within the writing transaction.
bool names_stored_field(store::Session& s, const std::string& table_id,
                        const std::vector<GivenValue>& set) {
    const store::Result r = s.execute("SELECT id FROM fields WHERE table_id = ?", {table_id});
    std::unordered_set<std::string> ids;
    for (const auto& row : r.rows) ids.insert(text_of(row[0]));
    return std::any_of(set.begin(), set.end(),
                       [&](const GivenValue& g) { return ids.count(g.key) > 0; });
}

// The JSON text of an UPDATE history entry's changes: for each changed member, in the order
// given, {"field_id", "new_value", "old_value"} (the members in key order, as a stored document
// writes them).
std::string changes_text(const std::vector<GivenValue>& given,
                         const std::vector<std::pair<std::size_t, const Value*>>& changed) {
    static const Value null_value;
    std::string out = "[";
    for (const auto& [i, old] : changed) {
        if (out.size() > 1) out += ',';
        out += "{\"field_id\":";
        out += stored_text(Value(given[i].key));
        out += ",\"new_value\":";
        out += given[i].text;
        out += ",\"old_value\":";
        out += stored_text(old ? *old : null_value);
        out += '}';
    }
    out += ']';
    return out;
}

Value uuid_cell(const Value& id) {
    return store::encode_cell(*store::table_def("records").column("id"), id);
}

}  // namespace

Value RecordService::create_record(const std::string& table_id, OrderedValues given,
                                   const std::optional<std::string>& created_by,
                                   const Value& table) {
    const std::vector<Value> fields = FieldService::get_all_fields(table_id);
    return create_prepared_record(table_id, prepare_new_values(table_id, fields, std::move(given)),
                                  created_by, table);
}

Value RecordService::create_prepared_record(const std::string& table_id, OrderedValues values,
                                            const std::optional<std::string>& created_by,
                                            const Value& known_table) {
    auto& s = store::session();
    // The stored document and its text are made before the write takes its turn; the text is
    // lent to both rows' statements.
    Value stored = take_json(values);
    values = nullptr;
    const Value record_id = util::uuid4();
    std::vector<std::pair<std::string, Value>> record_cells{
        {"id", uuid_cell(record_id)},
        {"table_id", uuid_cell(Value(table_id))},
        {"values", stored_text(stored)},
        {"created_by", created_by ? uuid_cell(Value(*created_by)) : Value()},
        {"updated_by", created_by ? uuid_cell(Value(*created_by)) : Value()}};
    Value record = store::write_unit([&] {
        store::insert_row_cells(s, "records", record_cells);
        std::vector<std::pair<std::string, Value>> history{
            {"record_id", record_cells[0].second},
            {"table_id", record_cells[1].second},
            {"action", core::kHistoryCreate},
            {"changed_by", record_cells[3].second},
            {"changes", Value()},
            {"snapshot", std::move(record_cells[2].second)}};
        try {
            store::insert_row_cells(s, "record_history", history);
        } catch (...) {
            record_cells[2].second = std::move(history.back().second);
            throw;
        }
        record_cells[2].second = std::move(history.back().second);
        return written_record(record_id, Value());
    });
    record_cells.clear();
    record["values"] = std::move(stored);
    // Announced once the record is committed (at once, unless an atomic unit of work encloses
    // this creation).
    Value given_table = known_table.is_object() && text_of(known_table["id"]) == table_id
                            ? known_table
                            : Value();
    RecordChange change;
    change.kind = ChangeKind::Created;
    change.table_id = table_id;
    change.record_id = text_of(record["id"]);
    change.record = record;
    change.table = given_table;
    change.actor = created_by;
    s.after_commit([change = std::move(change)] { record_changed(change); });
    return record;
}

Value RecordService::update_record(const Value& record, OrderedValues given,
                                   const std::optional<std::string>& updated_by,
                                   const std::optional<std::string>& expected_updated_at,
                                   bool commit) {
    auto& s = store::session();
    const Value record_id = record["id"];
    const std::string table_id = text_of(record["table_id"]);
    // The given members as the write sets them, in the order given: auto-number fields dropped,
    // dates normalised, each with its stored text. Worked out once, before the record is
    // locked, and kept as they are should the write run again.
    std::vector<GivenValue> set;
    // Whether a given member names a field of the table: the record's search text holds those
    // members alone, so without one it stays as it is.
    bool names_fields = false;
    if (given.is_object() && !given.empty()) {
        const std::vector<Value> fields = FieldService::get_all_fields(table_id);
        std::unordered_map<std::string, const Value*> by_id;
        for (const auto& f : fields) by_id[text_of(f["id"])] = &f;
        std::vector<std::string> blocked;
        set.reserve(given.size());
        for (auto item = given.begin(); item != given.end(); ++item) {
            const std::string& key = item.key();
            auto it = by_id.find(key);
            if (it != by_id.end() && (*it->second)["type"] == "auto_number") {
                blocked.push_back(key);
                continue;
            }
            Value v = take_json(item.value());
            if (it != by_id.end()) {
                names_fields = true;
                const Value& type = (*it->second)["type"];
                if (type == "date" || type == "date_time") v = format_date_value(v, *it->second);
            }
            std::string text = stored_text(v);
            set.push_back({key, std::move(v), std::move(text)});
        }
        if (!blocked.empty()) {
            std::string ids;
            for (const auto& b : blocked) ids += (ids.empty() ? "" : ", ") + b;
            QV_WARNING("[RecordService] Attempt to modify auto_number fields blocked. Record: " +
                       text_of(record_id) + ", fields: [" + ids + "]");
        }
    }
    given = nullptr;
    // Which given members differ from `old` (an object, or nothing), each with the old value in
    // `old`; and whether the stored values change at all: a given member differs, or is new
    // (also a null one), or what is stored is no object.
    auto changes_against = [&set](const Value* old,
                                  std::vector<std::pair<std::size_t, const Value*>>& out) {
        out.clear();
        bool values_change = !old;
        for (std::size_t i = 0; i < set.size(); ++i) {
            const Value* was = nullptr;
            if (old) {
                auto it = old->find(set[i].key);
                if (it != old->end()) was = &*it;
            }
            values_change = values_change || !was;
            if ((was ? *was : Value()) != set[i].value) out.emplace_back(i, was);
        }
        return values_change || !out.empty();
    };
    // The texts the write stores, worked out before it takes the writer from the values read
    // before (`record`): a large write then holds the writer only to store them. They serve as
    // they are when the record is found with those same values under its lock (and once).
    const Value* seen = nullptr;
    if (record.is_object()) {
        auto it = record.find("values");
        if (it != record.end() && it->is_object()) seen = &*it;
    }
    std::optional<std::string> early_values, early_changes;
    if (seen && !set.empty()) {
        std::vector<std::pair<std::size_t, const Value*>> early;
        if (changes_against(seen, early)) {
            early_values = merged_values_text(seen, set);
            if (!early.empty()) early_changes = changes_text(set, early);
            // The given members' texts are made again only should the early ones not serve.
            for (auto& g : set) std::string().swap(g.text);
        }
    }
    auto given_texts = [&set] {
        for (auto& g : set)
            if (g.text.empty()) g.text = stored_text(g.value);
    };
    auto early_or = [](std::optional<std::string>& early, auto&& make) {
        if (!early) return make();
        std::string text = std::move(*early);
        early.reset();
        return text;
    };
    // What the write found stored (its values, kept for the members not given) and which given
    // members changed (with the old value, in the stored values).
    Value old_values;
    std::vector<std::pair<std::size_t, const Value*>> changed;
    // One unit of work, run again whole (reading the record afresh) when it meets concurrent work.
    // Without `commit` the change is part of the caller's transaction, which ends it.
    auto apply = [&] {
        changed.clear();
        // Lock the row and merge into what is stored now, so a concurrent update of other
        // fields is never overwritten with values read before it committed.
        core::lock_records({text_of(record_id)});
        Value fresh = store::find_row(s, "records", record_id);
        if (fresh.is_null()) fresh = record;
        if (expected_updated_at && *expected_updated_at != record_updated_at_text(fresh))
            throw web::ConflictError("record_been_modified_another_user_refresh_try_again");
        old_values = fresh["values"].is_null() ? Value::object() : std::move(fresh["values"]);
        const bool old_object = old_values.is_object();
        const bool values_change = changes_against(old_object ? &old_values : nullptr, changed);
        // The early texts are dropped when what is stored differs from what they were made of.
        if (!seen || !old_object || old_values != *seen) {
            early_values.reset();
            early_changes.reset();
        }
        std::vector<std::pair<std::string, Value>> cells;
        if (values_change)
            cells.emplace_back("values", early_or(early_values, [&] {
                                   given_texts();
                                   return merged_values_text(old_object ? &old_values : nullptr,
                                                             set);
                               }));
        if (updated_by && opt_text(fresh["updated_by"]) != updated_by)
            cells.emplace_back("updated_by", uuid_cell(Value(*updated_by)));
        if (!cells.empty()) {
            std::optional<store::KeptSearchTexts> kept;
            if (s.dialect() == store::Dialect::SQLite && old_object && !names_fields &&
                !names_stored_field(s, table_id, set))
                kept.emplace(s);
            store::update_row_cells(s, "records", record_id, cells);
        }
        if (!changed.empty()) {
            // The history's snapshot is the stored values' text, lent once more.
            std::vector<std::pair<std::string, Value>> history{
                {"record_id", uuid_cell(record_id)},
                {"table_id", uuid_cell(fresh["table_id"])},
                {"action", core::kHistoryUpdate},
                {"changed_by", updated_by ? uuid_cell(Value(*updated_by)) : Value()},
                {"changes", early_or(early_changes,
                                         [&] {
                                             given_texts();
                                             return changes_text(set, changed);
                                         })},
                {"snapshot", std::move(cells.front().second)}};
            cells.clear();
            store::insert_row_cells(s, "record_history", history);
        }
        cells.clear();
        return written_record(record_id, Value());
    };
    Value updated = commit ? store::write_unit(apply) : store::write_within(apply);
    // The values after the update: the stored ones with the given members moved in; the changes
    // hold copies of the given values and the old ones taken out.
    Value change_list = Value::array();
    for (const auto& [i, old] : changed) {
        Value entry = Value::object();
        entry["field_id"] = set[i].key;
        entry["old_value"] = old ? std::move(*const_cast<Value*>(old)) : Value();
        entry["new_value"] = set[i].value;
        change_list.push_back(std::move(entry));
    }
    changed.clear();
    Value values = old_values.is_object() ? std::move(old_values) : Value::object();
    for (auto& g : set) {
        g.text.clear();
        g.text.shrink_to_fit();
        values[g.key] = std::move(g.value);
    }
    set.clear();
    if (!updated.is_null()) updated["values"] = std::move(values);
    if (!commit) return updated;
    RecordChange change;
    change.kind = ChangeKind::Updated;
    change.table_id = table_id;
    change.record_id = text_of(record_id);
    change.changes = std::move(change_list);
    change.actor = updated_by;
    s.after_commit([change = std::move(change)] { record_changed(change); });
    return updated;
}

bool RecordService::delete_record(const Value& record, const std::optional<std::string>& deleted_by) {
    auto& s = store::session();
    Value snapshot;
    std::string record_id, table_id, base_id;
    bool gone = false;
    try {
        snapshot = core::json_or(record["values"], Value::object());
        record_id = text_of(record["id"]);
        table_id = text_of(record["table_id"]);
        base_id = base_id_text_of_table(record["table_id"]);
        const std::vector<Value> self_fields = get_self_referencing_link_fields(table_id);
        store::write_unit([&] {
            gone = false;
            // The record, its descendants and the other ends of their links, locked before the
            // first change; descendants and links that appear meanwhile are locked too.
            auto ids_of = [&](const std::vector<Value>& rows) {
                std::vector<std::string> ids{record_id};
                for (const auto& r : rows) ids.push_back(text_of(r["id"]));
                return ids;
            };
            core::lock_records_with_links([&] {
                return ids_of(descendants_of(record_id, record["table_id"], self_fields));
            });
            const std::vector<Value> descendants =
                descendants_of(record_id, record["table_id"], self_fields);
            Value current = store::find_row(s, "records", record["id"]);
            if (current.is_null()) {
                // Deleted meanwhile by another request: nothing is left to do here.
                gone = true;
                s.rollback();
                return;
            }
            snapshot = core::json_or(current["values"], Value::object());
            for (const auto& child : descendants) {
                const std::string cid = text_of(child["id"]);
                store::insert_row(
                    s, "record_history",
                    core::create_history(child["id"], record["table_id"], core::kHistoryDelete,
                                         opt_value(deleted_by), nullptr,
                                         core::json_or(child["values"], Value::object())));
                record_changing(deleted_in_transaction(cid, table_id, deleted_by));
                store::delete_with_cascades(s, "records", child["id"]);
            }
            store::insert_row(
                s, "record_history",
                core::create_history(record["id"], record["table_id"], core::kHistoryDelete,
                                     opt_value(deleted_by), nullptr, snapshot));
            record_changing(deleted_in_transaction(record_id, table_id, deleted_by));
            store::delete_with_cascades(s, "records", record["id"]);
        });
    } catch (const std::exception& e) {
        store::rollback_quietly();
        QV_ERROR("[RecordService] delete_record failed: record=" + record_id + ", error: " + e.what());
        return false;
    }
    if (gone) return false;
    RecordChange change;
    change.kind = ChangeKind::Deleted;
    change.table_id = table_id;
    change.record_id = record_id;
    change.base_id = base_id;
    change.snapshot = snapshot;
    change.actor = deleted_by;
    s.after_commit([change = std::move(change)] { record_changed(change); });
    return true;
}

}  // namespace quorvel::tables
