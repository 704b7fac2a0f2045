// Rich-text documents of a base and their version history.
//
// A base holds up to ten documents; their content is stored as sent (the front end edits it).
// A save checks the last update time the client knows and writes under a lock of the document
// row, so two saves from the same update time cannot both pass; the version a save makes is
// written in the same transaction. Versions are pruned beyond the newest fifty once they are
// older than thirty days.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model.h"
#include "util/time.h"

namespace quorvel::files {

using core::Value;

// The clock that stamps documents and versions and ages versions; tests replace it.
util::TimePoint document_now();
void set_document_clock(std::function<util::TimePoint()> clock);  // empty: the system clock

Value document_to_dict(const Value& row, bool include_content = false);
Value version_to_dict(const Value& row);

// True when `expected` (a client's copy of `updated_at`: ISO text with or without "Z", Unix
// seconds or milliseconds) names the stored time `stored` at whole-second precision.
bool _is_same_updated_at(const Value& expected, const Value& stored);

// Whether a save makes a version, and the version's change summary when it does.
struct VersionDecision {
    bool create = false;
    std::string summary;
};

class DocumentVersionService {
  public:
    static constexpr int MAX_VERSIONS = 50;
    static constexpr int RETENTION_DAYS = 30;
    static constexpr int CONTENT_CHANGE_THRESHOLD = 100;
    static constexpr int MIN_INTERVAL_MINUTES = 15;

    std::vector<Value> get_list_by_document(const std::string& document_id) const;
    Value get_by_id(const std::string& version_id) const;
    Value get_latest_version(const std::string& document_id) const;
    std::int64_t get_version_count(const std::string& document_id) const;
    // Makes the next-numbered version (under the document's row lock) and then prunes.
    Value create_version(const std::string& document_id, const std::string& name,
                         const std::string& content, const std::string& content_format,
                         const std::optional<std::string>& user_id,
                         const std::optional<std::string>& change_summary) const;
    // Whether a save of `new_content` makes a version, and its summary.
    VersionDecision should_create_version(const std::string& document_id,
                                          const std::string& new_content) const;
    // Makes the restoring version and sets the document's content to the old one, together.
    // A version or document gone meanwhile is refused with "version_does_not_exist" (404).
    Value restore_version(const std::string& version_id,
                          const std::optional<std::string>& user_id) const;
    void delete_version(const std::string& version_id) const;
    void _cleanup_old_versions(const std::string& document_id) const;

    // Inside an open transaction that holds the document's row lock: inserts the next version.
    Value insert_version_locked(const std::string& document_id, const std::string& name,
                                const std::string& content, const std::string& content_format,
                                const std::optional<std::string>& user_id,
                                const std::optional<std::string>& change_summary) const;
    // Prunes and logs (never throws): for after a commit.
    void cleanup_quietly(const std::string& document_id) const;
};

class DocumentService {
  public:
    Value get_by_id(const std::string& document_id) const;
    std::vector<Value> get_list_by_base(const std::string& base_id) const;
    std::int64_t get_count_by_base(const std::string& base_id) const;
    Value create(const std::string& base_id, const std::string& name,
                 const std::string& content = "", const std::string& content_format = "delta",
                 const std::optional<std::string>& creator = std::nullopt) const;
    // Sets the editable members of `changes` (name, content, content_format, is_pinned, order)
    // and, when content was given, makes a version when one is due. With `expected` not empty,
    // a mismatch with the stored update time is refused with
    // "document_been_modified_someone_else_refresh_try_again" (409) and changes nothing.
    // Answers the saved document.
    Value update(const std::string& document_id, const std::string& user_id, const Value& changes,
                 const Value& expected = nullptr) const;
    void delete_(const std::string& document_id) const;

    DocumentVersionService version_service;
};

// Locks the document's row for the open transaction (PostgreSQL: SELECT ... FOR UPDATE; SQLite:
// the transaction is already the writer) and answers the row, or null when it is gone.
Value lock_document(const std::string& document_id);

}  // namespace quorvel::files
