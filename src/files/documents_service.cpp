/*
 * Stores documents and their versions, and turns their rows into the dictionaries that replies
 * carry. A change runs in a store::write_unit, and where it concerns an existing document it
 * normally takes the document's lock first, so that the check for a concurrent edit, the next
 * version number and the write belong together. Updating content adds a version only when the
 * length has changed enough or enough time has passed since the latest one. After a transaction
 * that added a version to an existing document, old versions are pruned in a separate one whose
 * failure is only logged. Times come from one replaceable clock shared by the services.
 */
#include <cctype>
#include <ctime>
#include <regex>
#include <shared_mutex>

#include "files/documents.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "util/log.h"
#include "util/text.h"
#include "web/errors.h"
#include "web/route_kit.h"

namespace quorvel::files {

namespace {

// Guards g_clock: readers share it, and set_document_clock takes it alone.
std::shared_mutex g_clock_mutex;
// Empty means the real time is used.
std::function<util::TimePoint()> g_clock;

// An id bound as a UUID value: canonical UUID text; any other text fails.
Value checked_id_value(const std::string& id) {
    return store::check_uuid_value(Value(id));
}

// Gives nothing for a null column or text that util::parse_time can't read; callers must decide
// what a missing time means for them.
std::optional<util::TimePoint> stored_time(const Value& v) {
    if (!v.is_string()) return std::nullopt;
    return util::parse_time(v.get<std::string>());
}

// Rounds down, also before 1970, so a time with a fraction belongs to the second it started in:
// 1700000000.9 gives 1700000000.
std::int64_t unix_seconds(util::TimePoint t) {
    return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// An absent value becomes null rather than an empty string, so "no user" and "no summary" stay
// distinct from empty text.
Value optional_text(const std::optional<std::string>& v) {
    return v ? Value(*v) : Value();
}

// Reads ISO 8601 the way the standard library's date-time parser does: a date, optionally a
// time (hours, minutes, seconds, a fraction) after "T" or a blank, optionally an offset.
// Without an offset the time is UTC.
std::optional<util::TimePoint> parse_iso(const std::string& text) {
    // Groups 1 to 3 are the date, 4 to 6 the time, 7 the fraction, 8 to 10 the sign, hours and
    // minutes of the offset. The pattern is static because building a regex is costly.
    static const std::regex pattern(
        R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2})(?::(\d{2})(?::(\d{2})(?:[.,](\d{1,6}))?)?)?)?)"
        R"((?:([+-])(\d{2}):?(\d{2})?)?$)");
    std::smatch m;
    // The longest text the pattern can match has 32 characters, so the limit turns away no valid
    // time and spares the regex long input.
    if (text.size() > 64 || !std::regex_match(text, m, pattern)) return std::nullopt;
    // Groups that did not take part count as 0, so a date alone means midnight and a missing
    // offset means UTC.
    auto num = [&](int i) { return m[i].matched ? std::stoi(m[i].str()) : 0; };
    // std::tm counts years from 1900 and months from 0: 2024-05 is stored as 124 and 4.
    std::tm tm{};
    tm.tm_year = num(1) - 1900;
    tm.tm_mon = num(2) - 1;
    tm.tm_mday = num(3);
    tm.tm_hour = num(4);
    tm.tm_min = num(5);
    tm.tm_sec = num(6);
    // The upper limit of the day is not tested here, as it depends on the month; the comparison
    // after timegm covers it.
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 59 || num(9) > 23 || num(10) > 59)
        return std::nullopt;
    // timegm corrects its argument in place, so it works on a copy and the day asked for stays
    // available for comparison. 2023-02-30 becomes 2 March, and 2 differs from 30.
    std::tm check = tm;
    std::time_t tt = timegm(&check);
    if (check.tm_mday != tm.tm_mday) return std::nullopt;  // 31 February and the like
    long micros = 0;
    if (m[7].matched) {
        std::string f = m[7].str();
        // Pads the digits on the right to make microseconds: "5" becomes 500000 and "05" becomes
        // 050000, which is 50000.
        f.resize(6, '0');
        micros = std::stol(f);
    }
    // The offset in minutes, positive east of UTC, is subtracted below to reach UTC: 10:00+02:30
    // gives 150 minutes and 07:30 UTC.
    long offset = (num(9) * 60L + num(10)) * (m[8].str() == "-" ? -1 : 1);
    return std::chrono::time_point_cast<std::chrono::microseconds>(util::Clock::from_time_t(tt)) +
           std::chrono::microseconds(micros) - std::chrono::minutes(offset);
}

// Lets a timestamp sent as the JSON number 1700000000 and one sent as the string "1700000000" take
// the same path. Other kinds, such as a float, come out as their JSON text.
std::string value_as_text(const Value& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer())
        return v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>())
                                      : std::to_string(v.get<std::int64_t>());
    return v.dump();
}

// A version name made from the document's name fits the 200 characters of its column.
std::string version_title(const std::string& document_name) {
    return web::route_kit::cut_text("版本 " + document_name, 200);
}

// Stored stamps go through document_now, so a clock that has been set governs them as well as the
// age checks.
std::string now_text() {
    return util::db_time(document_now());
}

}  // namespace

// The shared lock is held while the clock function runs, so that function must not call
// set_document_clock, which would wait for this same lock.
util::TimePoint document_now() {
    std::shared_lock lock(g_clock_mutex);
    return g_clock ? g_clock() : util::now_utc();
}

// Passing an empty function brings the real time back.
void set_document_clock(std::function<util::TimePoint()> clock) {
    std::unique_lock lock(g_clock_mutex);
    g_clock = std::move(clock);
}

// Content is added only on request, so that lists stay small; the "content" member is then absent,
// not null.
Value document_to_dict(const Value& row, bool include_content) {
    Value d = {{"id", row["id"]},
               {"base_id", row["base_id"]},
               {"name", row["name"]},
               {"content_format", row["content_format"]},
               {"order", row["order"]},
               {"is_pinned", row["is_pinned"]},
               {"created_by", row["created_by"]},
               {"updated_by", row["updated_by"]},
               {"created_at", core::iso_time(row["created_at"])},
               {"updated_at", core::iso_time(row["updated_at"])}};
    if (include_content) d["content"] = row["content"];
    return d;
}

Value version_to_dict(const Value& row) {
    return {{"id", row["id"]},
            {"document_id", row["document_id"]},
            {"name", row["name"]},
            {"content", row["content"]},
            {"content_format", row["content_format"]},
            {"version_number", row["version_number"]},
            {"change_summary", row["change_summary"]},
            {"created_by", row["created_by"]},
            {"created_at", core::iso_time(row["created_at"])}};
}

// Decides whether the client edited the current state of the document. It accepts Unix seconds,
// Unix milliseconds or ISO text, and compares whole seconds, so fractions that a client rounds off
// do not count as a change.
bool _is_same_updated_at(const Value& expected, const Value& stored) {
    auto stored_at = stored_time(stored);
    // Without a readable stored time nothing can be confirmed, and the answer is "not the same".
    if (!stored_at) return false;
    const std::string text = util::trim(value_as_text(expected));
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
        // A number of 18 digits still fits in 64 bits, so std::stoll below can't overflow.
        if (text.size() > 18) return false;  // far beyond any stored time
        std::int64_t n = std::stoll(text);
        // Larger values are taken as milliseconds: 1700000000123 becomes 1700000000, while
        // 1700000000 stays as it is.
        if (n > 10000000000LL) n /= 1000;
        return n == unix_seconds(*stored_at);
    }
    std::string iso = text;
    // parse_iso knows only numeric offsets, so "10:00:00Z" is rewritten as "10:00:00+00:00". The
    // search resumes six characters on, just behind the inserted text.
    for (std::size_t at = iso.find('Z'); at != std::string::npos; at = iso.find('Z', at + 6))
        iso.replace(at, 1, "+00:00");
    if (auto t = parse_iso(iso)) return unix_seconds(*t) == unix_seconds(*stored_at);
    // Last resort for text parse_iso can't read: it still matches when it is exactly the stored
    // time as util::iso_utc writes it, with or without the offset.
    return text == util::iso_utc(*stored_at) + "+00:00" || text == util::iso_utc(*stored_at);
}

// Returns the document's row, or null when there is none. It has to run inside a write unit,
// because PostgreSQL holds a FOR UPDATE lock only until the transaction ends. With other dialects
// it takes no row lock of its own and just reads.
Value lock_document(const std::string& document_id) {
    auto& s = store::session();
    if (s.dialect() == store::Dialect::PostgreSQL)
        s.execute("SELECT id FROM documents WHERE id = ? FOR UPDATE",
                  {checked_id_value(document_id)});
    return store::find_row(s, "documents", checked_id_value(document_id));
}

// ------------------------------------------------------------------ versions

std::vector<Value> DocumentVersionService::get_list_by_document(
    const std::string& document_id) const {
    // Newest first. _cleanup_old_versions relies on this order to find the versions beyond the
    // limit.
    return store::select_rows(store::session(), "document_versions", "document_id = ?",
                              {checked_id_value(document_id)},
                              "version_number DESC, created_at DESC");
}

Value DocumentVersionService::get_by_id(const std::string& version_id) const {
    return store::find_row(store::session(), "document_versions", checked_id_value(version_id));
}

Value DocumentVersionService::get_latest_version(const std::string& document_id) const {
    // Uses the same order as get_list_by_document with a limit of one, so it yields the first
    // entry of that list without loading the others.
    auto rows = store::select_rows(store::session(), "document_versions", "document_id = ?",
                                   {checked_id_value(document_id)},
                                   "version_number DESC, created_at DESC", 1);
    return rows.empty() ? Value() : rows.front();
}

std::int64_t DocumentVersionService::get_version_count(const std::string& document_id) const {
    auto r =
        store::session().execute("SELECT COUNT(*) FROM document_versions WHERE document_id = ?",
                                 {checked_id_value(document_id)});
    return r.empty() ? 0 : r.front()[0].get<std::int64_t>();
}

// Numbers and stores a version without a transaction or lock of its own. The caller must hold the
// document's lock in a write unit; otherwise two writers could read the same maximum and store the
// same number.
Value DocumentVersionService::insert_version_locked(
    const std::string& document_id, const std::string& name, const std::string& content,
    const std::string& content_format, const std::optional<std::string>& user_id,
    const std::optional<std::string>& change_summary) const {
    auto& s = store::session();
    auto r = s.execute("SELECT MAX(version_number) FROM document_versions WHERE document_id = ?",
                       {checked_id_value(document_id)});
    std::int64_t number = 1;
    // MAX over no rows is null, not a number, so the first version gets 1. With a highest number
    // of 7 the next is 8.
    if (!r.empty() && r.front()[0].is_number()) number = r.front()[0].get<std::int64_t>() + 1;
    return store::insert_row(s, "document_versions",
                             {{"document_id", document_id},
                              {"name", name},
                              {"content", content},
                              {"content_format", content_format},
                              {"version_number", number},
                              {"change_summary", optional_text(change_summary)},
                              {"created_by", optional_text(user_id)},
                              {"created_at", now_text()}});
}

// The complete form for callers without a transaction: it locks the document, inserts the version
// and prunes afterwards. Code that already holds the lock calls insert_version_locked directly.
Value DocumentVersionService::create_version(
    const std::string& document_id, const std::string& name, const std::string& content,
    const std::string& content_format, const std::optional<std::string>& user_id,
    const std::optional<std::string>& change_summary) const {
    Value version = store::write_unit([&](store::Session& s) {
        if (lock_document(document_id).is_null()) {
            s.rollback();
            throw web::Refusal("document_does_not_exist", 404);
        }
        Value v = insert_version_locked(document_id, name, content, content_format, user_id,
                                        change_summary);
        return v;
    });
    cleanup_quietly(document_id);
    return version;
}

VersionDecision DocumentVersionService::should_create_version(
    const std::string& document_id, const std::string& new_content) const {
    Value latest = get_latest_version(document_id);
    if (latest.is_null()) return {.create = true, .summary = "创建文档"};
    // Counts characters, not bytes: "版本" counts as 2, though it takes 6 bytes in UTF-8.
    const auto new_length = static_cast<std::int64_t>(web::route_kit::char_count(new_content));
    const auto old_length = static_cast<std::int64_t>(
        web::route_kit::char_count(core::string_or_empty(latest["content"])));
    // Only the difference in length is measured. Replacing text with other text of equal length
    // gives 0 and leaves the decision to the time check below.
    const std::int64_t change = std::llabs(new_length - old_length);
    if (change >= CONTENT_CHANGE_THRESHOLD)
        return {.create = true,
                .summary = i18n::translate("content_changed_size_chars", Value(change))};
    // If the latest version has no readable time, its age is unknown and the interval does not
    // lead to a new version.
    if (auto made = stored_time(latest["created_at"])) {
        if (document_now() - *made >= std::chrono::minutes(MIN_INTERVAL_MINUTES))
            return {.create = true, .summary = "定时自动保存"};
    }
    return {};
}

// Restoring adds to the history instead of rewinding it: the old content becomes a new version
// with the next number, and the document takes over the same content. Both happen in one write
// unit, so document and history can't drift apart.
Value DocumentVersionService::restore_version(const std::string& version_id,
                                              const std::optional<std::string>& user_id) const {
    // Declared outside the write unit because the pruning after it needs the id, which is only
    // known once the version has been read.
    std::string document_id;
    Value created = store::write_unit([&](store::Session& s) {
        Value old = get_by_id(version_id);
        if (old.is_null()) {
            s.rollback();
            throw web::Refusal("version_does_not_exist", 404);
        }
        document_id = old["document_id"].get<std::string>();
        if (lock_document(document_id).is_null()) {
            s.rollback();
            throw web::Refusal("version_does_not_exist", 404);  // its versions went with it
        }
        const std::string number = std::to_string(old["version_number"].get<std::int64_t>());
        const std::string content = core::string_or_empty(old["content"]);
        const std::string format = core::string_or_empty(old["content_format"]);
        Value v = insert_version_locked(document_id, "恢复到版本 #" + number, content, format,
                                        user_id, "从版本 #" + number + " 恢复");
        // Moving updated_at makes a restore count as an edit: a client that still sends an
        // updated_at from an earlier second is then refused by DocumentService::update.
        store::update_row(s, "documents", checked_id_value(document_id),
                          {{"content", content},
                           {"content_format", format},
                           {"updated_by", optional_text(user_id)},
                           {"updated_at", now_text()}});
        return v;
    });
    cleanup_quietly(document_id);
    return created;
}

void DocumentVersionService::delete_version(const std::string& version_id) const {
    store::write_unit([&](store::Session& s) {
        // The number of affected rows shows whether the version existed, so no separate lookup is
        // needed.
        auto r =
            s.execute("DELETE FROM document_versions WHERE id = ?", {checked_id_value(version_id)});
        if (r.affected == 0) throw web::Refusal("version_does_not_exist", 404);
    });
}

// A version is deleted only if it is both beyond the newest MAX_VERSIONS and older than
// RETENTION_DAYS. More than MAX_VERSIONS can therefore remain while they are recent, and the
// newest ones stay whatever their age.
void DocumentVersionService::_cleanup_old_versions(const std::string& document_id) const {
    store::write_unit([&](store::Session& s) {
        auto versions = get_list_by_document(document_id);
        if (versions.size() <= static_cast<std::size_t>(MAX_VERSIONS)) {
            s.rollback();
            return;
        }
        const auto cutoff = document_now() - std::chrono::hours(24 * RETENTION_DAYS);
        // The list runs from newest to oldest, so starting at index MAX_VERSIONS skips exactly the
        // ones that are kept by count.
        for (std::size_t i = MAX_VERSIONS; i < versions.size(); ++i) {
            auto made = stored_time(versions[i]["created_at"]);
            // A version made exactly at the cutoff is still kept; one without a readable time
            // counts as old.
            if (made && *made >= cutoff) continue;
            s.execute("DELETE FROM document_versions WHERE id = ?", {versions[i]["id"]});
        }
    });
}

// Callers run this after their own write unit has returned. Their change is done by then, so a
// failed pruning must not make it look failed; leftover versions are considered again at the next
// call.
void DocumentVersionService::cleanup_quietly(const std::string& document_id) const {
    try {
        _cleanup_old_versions(document_id);
    } catch (const std::exception& e) {
        QV_ERROR("[DocumentVersionService] Pruning the versions of " + document_id +
                 " failed: " + e.what());
    }
}

// ------------------------------------------------------------------ documents

Value DocumentService::get_by_id(const std::string& document_id) const {
    return store::find_row(store::session(), "documents", checked_id_value(document_id));
}

std::vector<Value> DocumentService::get_list_by_base(const std::string& base_id) const {
    // "order" is an SQL keyword and has to be quoted as a column name. Documents with equal order
    // follow their creation time.
    return store::select_rows(store::session(), "documents", "base_id = ?",
                              {checked_id_value(base_id)}, "\"order\" ASC, created_at ASC");
}

std::int64_t DocumentService::get_count_by_base(const std::string& base_id) const {
    auto r = store::session().execute("SELECT COUNT(*) FROM documents WHERE base_id = ?",
                                      {checked_id_value(base_id)});
    return r.empty() ? 0 : r.front()[0].get<std::int64_t>();
}

// Inserts the document and its first version in one write unit, so neither is stored without the
// other. The new document's order is the count before the insert: 0 in an empty base, 3 after
// three others.
Value DocumentService::create(const std::string& base_id, const std::string& name,
                              const std::string& content, const std::string& content_format,
                              const std::optional<std::string>& creator) const {
    return store::write_unit([&](store::Session& s) {
        // Read once, so created_at and updated_at of a new document are equal.
        const std::string now = now_text();
        Value doc = store::insert_row(s, "documents",
                                      {{"base_id", base_id},
                                       {"name", name},
                                       {"content", content},
                                       {"content_format", content_format},
                                       {"order", get_count_by_base(base_id)},
                                       {"created_by", optional_text(creator)},
                                       {"updated_by", optional_text(creator)},
                                       {"created_at", now},
                                       {"updated_at", now}});
        // No lock_document is needed here: the row was inserted in this same transaction, so other
        // writers can't yet see it.
        version_service.insert_version_locked(doc["id"].get<std::string>(), "初始版本", content,
                                              content_format, creator, std::string("创建文档"));
        return doc;
    });
}

Value DocumentService::update(const std::string& document_id, const std::string& user_id,
                              const Value& changes, const Value& expected) const {
    // The only members taken from `changes`; a new editable column has to be added here as well as
    // to the checks in the route.
    static const char* const editable[] = {"name", "content", "content_format", "is_pinned",
                                           "order"};
    bool versioned = false;
    Value saved = store::write_unit([&](store::Session& s) {
        // Reset inside the block so that, should the block run more than once, the flag tells only
        // of its last run.
        versioned = false;
        // The lock comes before the comparison of updated_at. Otherwise another writer could save
        // between the check and the write, and its change would be lost.
        Value row = lock_document(document_id);
        if (row.is_null()) {
            s.rollback();
            throw web::Refusal("document_does_not_exist", 404);
        }
        if (!core::is_empty_value(expected) && !_is_same_updated_at(expected, row["updated_at"])) {
            s.rollback();
            throw web::Refusal("document_been_modified_someone_else_refresh_try_again", 409);
        }
        // Only members that were sent enter the update, so the others keep their stored values.
        Value set = Value::object();
        for (const char* key : editable)
            if (changes.contains(key)) set[key] = changes[key];
        set["updated_by"] = user_id;
        set["updated_at"] = now_text();
        store::update_row(s, "documents", checked_id_value(document_id), set);
        // Read again so that the reply and the version use the row as stored, including the
        // members that were not sent.
        Value document = get_by_id(document_id);
        // Renaming, pinning or reordering alone adds no version.
        if (changes.contains("content")) {
            const std::string content = core::string_or_empty(document["content"]);
            // The new content is compared with the latest version, not with the document's
            // previous content, so small edits over several saves add up until they reach the
            // threshold.
            const VersionDecision decision =
                version_service.should_create_version(document_id, content);
            if (decision.create) {
                version_service.insert_version_locked(
                    document_id, version_title(core::string_or_empty(document["name"])), content,
                    core::string_or_empty(document["content_format"]), user_id, decision.summary);
                versioned = true;
            }
        }
        return document;
    });
    // Waits for the write unit to end, as pruning opens its own, and is skipped when no version
    // was added.
    if (versioned) version_service.cleanup_quietly(document_id);
    return saved;
}

void DocumentService::delete_(const std::string& document_id) const {
    store::write_unit([&](store::Session& s) {
        // Locking first makes the deletion wait for an update or a new version in progress on
        // PostgreSQL, and shows whether the document is still there.
        if (lock_document(document_id).is_null()) {
            s.rollback();
            throw web::Refusal("document_does_not_exist", 404);
        }
        // Versions go with their document on every database, whether or not it enforces the
        // foreign key's cascade.
        store::delete_with_cascades(s, "documents", checked_id_value(document_id));
    });
}

}  // namespace quorvel::files
