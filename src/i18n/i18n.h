// Message catalogue, request language and translation.
//
// The catalogue is constant data compiled into the server (resources/catalogue.tsv is
// turned into C++ at build time). Every HTTP request has one reply language; the HTTP
// layer sets it when the request starts and clears it when the request ends, and any
// code outside a request (background threads, scheduled jobs, Socket.IO handlers)
// sees "zh-CN".
#pragma once

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::i18n {

// Language of replies when a request names no supported language, and the fallback
// text of every lookup.
inline constexpr std::string_view DEFAULT_LANGUAGE = "zh-CN";
// Supported languages, in the order in which requested languages are matched.
inline constexpr std::array<std::string_view, 2> SUPPORTED_LANGUAGES = {"zh-CN", "en-US"};

// One row of the catalogue.
struct Message {
    std::string_view key;
    std::string_view zh_cn;
    std::string_view en_us;
};

// ---- catalogue -------------------------------------------------------------------

// Every row of the catalogue, in catalogue order. Built once, immutable, lock-free to read.
const std::vector<Message>& MESSAGES();
// True when `key` is a key of the catalogue (exact, case-sensitive).
bool has_key(std::string_view key);
// The text of `key` in `lang` ("zh-CN" or "en-US"); nullopt for an unknown key or language.
std::optional<std::string_view> message_text(std::string_view key, std::string_view lang);

// ---- request language ------------------------------------------------------------

// The reply language named by an Accept-Language header: "zh-CN" or "en-US". Never fails.
std::string parse_accept_language(std::string_view header);
// Same as parse_accept_language.
inline std::string resolve_language(std::string_view header) {
    return parse_accept_language(header);
}

// Starts the request scope of the calling thread with `code` as its request language.
// Called by the HTTP layer when a request starts.
void set_request_language(std::string code);
// Ends the request scope of the calling thread. Called by the HTTP layer when a request
// ends, so that nothing leaks to the next request served by the same thread.
void clear_request_language();
// True while the calling thread serves an HTTP request.
bool in_request();

// Inside a request, stores `code` as the request language (whatever text it is);
// outside a request it does nothing.
void set_current_language(std::string code);
// Inside a request, the stored request language when one is stored and non-empty;
// otherwise, and always outside a request, "zh-CN".
std::string get_current_language();
// Same as get_current_language.
inline std::string current_language() {
    return get_current_language();
}

// Scope guard for the HTTP layer: starts the request scope with the language of the
// Accept-Language header and ends it when destroyed.
class RequestLanguageScope {
  public:
    explicit RequestLanguageScope(std::string_view accept_language) {
        set_request_language(parse_accept_language(accept_language));
    }
    ~RequestLanguageScope() { clear_request_language(); }
    RequestLanguageScope(const RequestLanguageScope&) = delete;
    RequestLanguageScope& operator=(const RequestLanguageScope&) = delete;
};

// ---- translation -----------------------------------------------------------------

// Translates `key` into the current language. `args`: null = no filling; an array =
// positional values for {0}, {1}, ... (and {}); an object = named values such as {table};
// any other single value = the one positional value.
// An unknown key is returned as it is (and filled when values are given). A failed
// filling returns the text unfilled.
std::string translate(std::string_view key, const nlohmann::json& args = nullptr);
// Same as translate, in the language `lang` (a language other than the two gives the
// zh-CN text).
std::string translate_to(std::string_view lang, std::string_view key,
                         const nlohmann::json& args = nullptr);
// The general form: positional values (array or null) and named values (object or
// null) together; without `lang` the current language is used.
std::string translate_values(std::string_view key, const nlohmann::json& positional,
                             const nlohmann::json& named, std::optional<std::string_view> lang);

// Fills the placeholders of `text`: {0}, {1}, ... from `positional`, {} with the next
// positional value, {name} from `named`, {{ and }} stand for single braces. Returns
// nullopt when the filling fails (missing value, unpaired brace, {} mixed with numbers).
std::optional<std::string> fill_placeholders(std::string_view text,
                                             const nlohmann::json& positional,
                                             const nlohmann::json& named);
// The text form in which a value is inserted: text unchanged, whole numbers in decimal,
// other numbers in shortest round-trip form with ".0" on whole values ("50.0").
std::string value_text(const nlohmann::json& value);

}  // namespace quorvel::i18n
