// The HTTP layer's request and response, the router and the per-request context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::web {

using json = nlohmann::json;

// Case-insensitive header lookup over the request's headers.
struct Headers {
    std::vector<std::pair<std::string, std::string>> items;
    std::optional<std::string> get(std::string_view name) const;  // the first line
    // Every line of a header that may repeat, joined with commas in their order (the lines of a
    // list-valued header form one list); nothing when the header is absent.
    std::optional<std::string> joined(std::string_view name) const;
    std::string value(std::string_view name, const std::string& fallback = "") const;
    bool has(std::string_view name) const { return get(name).has_value(); }
};

// An HTTP failure with its own status (413, 404, 405, ...). One that names its cause carries a
// message key with its named values, which the reply's message translates; without one the
// reply's message says what the status means.
class HttpError : public std::runtime_error {
public:
    HttpError(int status, const std::string& what, std::string message_key = "",
              json message_values = nullptr)
        : std::runtime_error(what),
          status_(status),
          message_key_(std::move(message_key)),
          message_values_(std::move(message_values)) {}
    int status() const { return status_; }
    const std::string& message_key() const { return message_key_; }
    const json& message_values() const { return message_values_; }

private:
    int status_;
    std::string message_key_;
    json message_values_;
};

// A size as a refusal names it: whole megabytes or kilobytes where it is one ("50 MB", "64 KB"),
// else bytes ("1000 B").
std::string size_text(std::int64_t bytes);
// The values of the 413 messages: the bound the body passed, as `limit`.
json size_limit_values(std::int64_t limit);
// A body larger than `limit` bytes: 413 "request_body_too_large", naming the limit.
HttpError body_too_large(std::int64_t limit);

// What a route's body may hold, known from its method and path before the body is read:
// `Small` for payloads small by nature (sign-in, passwords, settings of one object), refused past
// the small bound before anything of them is parsed; `Large` for payloads that may carry lists of
// records, values or files, bounded by the body limit alone.
enum class BodySize { Small, Large };
// A bound of a route's own for payloads small by nature whose size is a setting (a public form's
// values, a long-polling post): refused past `bytes` as `Small` routes are past the small bound.
struct BodyMax {
    std::int64_t bytes;
};

// Memory that the request's body and the documents parsed from it take, counted against one
// budget for the process; given back when the request ends.
class ParseMemory;

class Request {
public:
    std::string method;         // upper case
    std::string path;           // decoded path, without the query
    std::string query_string;   // raw query
    std::multimap<std::string, std::string> query;  // decoded query values
    Headers headers;
    std::string peer_address;   // address of the direct peer
    std::map<std::string, std::string> params;  // values taken from the route pattern

    // The body is read on first use; a body above the size limit fails with 413.
    const std::string& body();
    // The body as JSON. An empty body without a content type or under the JSON type is none
    // (null); a content type that is not JSON fails with 415, a malformed body with 400
    // "bad_request" (every later call fails the same way). Lenient answers null for a missing,
    // non-JSON or malformed body.
    const json& json_body();
    // The body as a JSON document whose objects keep their members in the order sent, for a
    // route that stores what the client gave in that order: read, checked, refused and counted
    // as json_body reads it. The document is handed over, not kept: the request holds no parsed
    // copy of its own, and a body that lies in a file is parsed from there, never held as text.
    nlohmann::ordered_json ordered_json_body();
    // Bounds the items kept of each list that is a member of the body's top-level object when
    // the body is parsed: a route that refuses longer lists sets it before it reads the body, so
    // that such a list costs no memory for its items.
    void keep_member_list_items(std::size_t items) { member_list_items_ = items; }
    json lenient_json();
    std::optional<std::string> arg(const std::string& name) const;
    std::string content_type() const { return headers.value("Content-Type"); }
    // "application/json" or "application/...+json", parameters aside.
    bool is_json() const;

    // Set by the server before the request is handled.
    std::istream* body_stream = nullptr;
    std::int64_t content_length = -1;  // -1: unknown
    std::int64_t max_content_length = 52428800;
    // A body that lies whole in a file (from its start, `content_length` bytes), as a large body
    // gathered by the server does: read from there as often as needed, and parsed as JSON
    // straight from it rather than from one string. -1: none.
    int body_file = -1;
    // The request was refused its turn in its lane by the lane's admission check
    // (ServerOptions::run_admission): its handler answers the refusal, doing none of its work.
    bool turn_refused = false;
    void set_body(std::string body);   // for tests and in-process callers

private:
  // Counts a large body against the parse budget once per request (waiting for room or
  // refusing with 503); nothing for a small one.
  void count_parse_memory();
  // Counts a large JSON document about to be parsed: by `document`, the memory it weighs once
  // parsed, with `text`, the bytes of its text held in memory, when that is more than the body
  // counts by its size; 413 (kept for later calls) when the document could never fit the budget.
  void count_json_document(std::int64_t document, std::int64_t text);
  // Parses the body into `out` (json_body and ordered_json_body); a failure is kept in
  // json_error_ and thrown.
  template <class J>
  void parse_body(J& out, std::size_t member_list_items);
  std::shared_ptr<ParseMemory> parse_memory_;
  bool body_read_ = false;
  std::string body_;
  std::optional<HttpError> body_error_;
  bool json_parsed_ = false;
  std::size_t member_list_items_ = static_cast<std::size_t>(-1);
  json json_;
  std::optional<HttpError> json_error_;
};

struct Response {
    int status = 200;
    std::string content_type;  // empty: none
    std::string body;
    std::int64_t file_offset = 0;   // first byte of file_path's file that is sent
    std::int64_t file_length = -1;  // bytes sent from file_offset; -1: to the end of the file
    std::vector<std::pair<std::string, std::string>> headers;
    std::string file_path;  // when set, the body is the file's content (streamed by the server)
    // When set, the server writes no reply: it forgets the connection and hands its socket
    // and the input read past the request over (a protocol switch, a reply written later).
    std::function<void(int fd, std::string pending_input)> take_over;

    void set_header(const std::string& name, const std::string& value);  // replaces
    std::optional<std::string> header(std::string_view name) const;
    void remove_header(std::string_view name);
    bool is_json() const { return content_type.find("application/json") != std::string::npos; }
};

// Serialises a reply body: sorted keys, compact, characters outside ASCII escaped,
// invalid UTF-8 replaced instead of failing.
std::string dump_json(const json& value);
Response json_response(const json& body, int status = 200);
Response text_response(std::string body, int status, std::string content_type = "text/html; charset=utf-8");

using Handler = std::function<Response(Request&)>;

// Routes with `<name>`, `<int:name>`, `<uuid:name>` (UUID text, given in lower case) and
// `<path:name>` segments; a path matches with or without a trailing slash. The most specific
// matching route answers (literal segments before typed ones before plain ones).
class Router {
public:
  // A route takes large bodies unless it says otherwise; a route that only reads (GET, HEAD,
  // OPTIONS) takes small ones.
  void add(const std::vector<std::string>& methods, const std::string& pattern, Handler handler,
           std::optional<BodySize> body = std::nullopt);
  void get(const std::string& pattern, Handler h) { add({"GET"}, pattern, std::move(h)); }
  void post(const std::string& pattern, Handler h, std::optional<BodySize> body = std::nullopt) {
      add({"POST"}, pattern, std::move(h), body);
  }
  void post(const std::string& pattern, Handler h, BodyMax max) {
      add({"POST"}, pattern, std::move(h), BodySize::Small);
      routes_.back().body_max = max.bytes;
  }
  void put(const std::string& pattern, Handler h, std::optional<BodySize> body = std::nullopt) {
      add({"PUT"}, pattern, std::move(h), body);
  }
  void del(const std::string& pattern, Handler h, std::optional<BodySize> body = std::nullopt) {
      add({"DELETE"}, pattern, std::move(h), body);
  }

    // What the API description reads of the routes: each route's methods and pattern, and its
    // documentation block (null: none).
    struct RouteInfo {
        std::vector<std::string> methods;
        std::string pattern;
        const json* doc;
    };
    std::vector<RouteInfo> describe() const;
    // Attaches a documentation block (tags, security, parameters, responses, ...) to the route
    // added last.
    void document_last(json doc);
    // Attaches a documentation block to the route with this pattern that takes `method`;
    // false when there is none.
    bool document(const std::string& method, const std::string& pattern, json doc);

    struct Match {
        const Handler* handler = nullptr;
        BodySize body = BodySize::Small;  // of the route that answers
        std::int64_t body_max = 0;        // its bound of its own (BodyMax); 0: none
        std::map<std::string, std::string> params;
        std::vector<std::string> allowed;  // methods of routes whose pattern matches
    };
    Match match(const std::string& method, const std::string& path) const;

    // Every route's methods and pattern, in the order they were added.
    struct Listed {
        std::vector<std::string> methods;
        std::string pattern;
    };
    std::vector<Listed> listed() const;

private:
    struct Segment {
        enum Kind { Literal, String, Int, Uuid, Path } kind = Literal;
        std::string text;  // literal text, or the parameter name
    };
    struct Route {
        json doc;  // documentation block of the API description, null: none
        std::vector<std::string> methods;
        std::vector<Segment> segments;
        Handler handler;
        std::string pattern;
        BodySize body = BodySize::Large;
        std::int64_t body_max = 0;
    };
    static bool match_route(const Route& r, const std::vector<std::string_view>& parts,
                            std::map<std::string, std::string>* params);
    std::vector<Route> routes_;
};

// A route group: registers its routes on the router under its prefix.
struct RouteGroup {
    std::string name;
    std::string prefix;
    std::function<void(Router&, const std::string& prefix)> install;
};

// The budget of the memory that large bodies and their parsed documents take at once, for the
// whole process, and how long a request waits for room in it before it is answered 503 with
// Retry-After. From the first read of it until its request ends, a body counts as
// `kParseMemoryFactor` times its size (its text and what the route makes of it); a JSON body
// parsed as a document counts as what the document weighs once parsed (util::JsonWeight, with
// its text when that is held in memory) when that is more. A document that weighs more than the
// whole budget is refused with 413 before it is parsed; any other body larger than the budget
// is read when nothing else is counted. Bodies up to `kUncountedBody` cost too little to count.
inline constexpr std::int64_t kParseMemoryFactor = 4;
inline constexpr std::int64_t kUncountedBody = 1 << 20;
void set_parse_memory_budget(std::int64_t bytes, std::chrono::milliseconds wait,
                             int retry_after_seconds);
// The whole budget, in bytes.
std::int64_t parse_memory_budget();
// Bytes counted now (for tests and figures).
std::int64_t parse_memory_in_use();
// Counts `bytes` against the budget for as long as the answer is held: at once when they fit,
// else after waiting for room; ParseBudgetBusy when none comes in time. While it waits, the
// calling thread gives its database connection back to the pool.
std::shared_ptr<ParseMemory> take_parse_memory(std::int64_t bytes);

// The refusal of a request that found no room for its body in the parse budget in time.
class ParseBudgetBusy : public HttpError {
  public:
    explicit ParseBudgetBusy(int retry_after_seconds)
        : HttpError(503, "503 Service Unavailable: no room to read the body"),
          retry_after_(retry_after_seconds) {}
    int retry_after() const { return retry_after_; }

  private:
    int retry_after_;
};

std::string url_decode(std::string_view text, bool plus_as_space);
std::multimap<std::string, std::string> parse_query(std::string_view query);

}  // namespace quorvel::web
