// Bounds on what a refusal may hold: how many items of a list checked item by item are reported
// one by one, and how large an error reply may grow. A list of half a million bad items would
// otherwise make a reply (and a document behind it) many times the size of its request.
#pragma once

#include <cstddef>
#include <string>

#include "web/http.h"

namespace quorvel::web {

// Items with errors of one list that get an entry of their own (VALIDATION_MAX_ITEM_ERRORS,
// default 20); the further ones are counted in one summary entry.
inline constexpr std::size_t kDefaultMaxItemErrors = 20;
// The largest error reply in bytes (ERROR_REPLY_MAX_BYTES, default 64 KiB); a larger one has its
// details cut down, with a marker where something was left out.
inline constexpr std::size_t kDefaultMaxErrorReplyBytes = 65536;
// The smallest reply bound accepted: room for the envelope's own members.
inline constexpr std::size_t kMinErrorReplyBytes = 1024;

void set_error_bounds(std::size_t max_item_errors, std::size_t max_error_reply_bytes);
std::size_t max_item_errors();
std::size_t max_error_reply_bytes();

// The key of the summary entry in an object of item errors ("records": {"0": [...], ...,
// "_more": ["524262 more items have errors."]}); under flat keys it follows the list's name
// ("configs._more").
inline constexpr const char* kMoreItemsKey = "_more";

// The item errors of one list: `take` is asked once per item that has errors, in item order;
// the first max_item_errors() of them are reported, the others only counted.
class ItemErrorBound {
  public:
    ItemErrorBound() : limit_(max_item_errors()) {}
    // True when this item's errors get their entry; false when they are only counted.
    bool take() {
        if (kept_ < limit_) {
            ++kept_;
            return true;
        }
        ++further_;
        return false;
    }
    // Items with errors that got no entry of their own.
    std::size_t further() const { return further_; }
    // Adds the summary entry at `key` when items were left out; `Errors` is a JSON object type
    // whose entries are lists of texts.
    template <typename Errors>
    void summarise(Errors& errors, const std::string& key = kMoreItemsKey) const {
        if (further_ > 0) errors[key] = Errors::array({summary_text(further_)});
    }
    static std::string summary_text(std::size_t further);

  private:
    std::size_t limit_;
    std::size_t kept_ = 0;
    std::size_t further_ = 0;
};

// The error reply `body` written within `limit` bytes (its final line break included): members
// are kept smallest first, and where one does not fit whole it is cut, with a marker: a text ends
// in " [cut]", a list ends with a text naming how many entries were left out, an object gets a
// member "_cut" with that count.
std::string bounded_error_text(const json& body, std::size_t limit);

}  // namespace quorvel::web
