/*
 * Holds the request, response and routing core of the web layer. A request's body is read on first
 * use from text already set, from a file or from a stream, then checked against the size limit and
 * parsed as JSON under a shared memory budget. What was read, parsed or refused is kept in the
 * request, so guards and handler see the same outcome whoever asks first; a 503 from the budget is
 * the exception and may be tried again. Routes are split into segments when added, and matching
 * compares those with the parts of the path, fills the parameters of the winner and hands out
 * pointers into the route list.
 */
#include "web/http.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <type_traits>

#include "util/json_limits.h"
#include "util/json_writer.h"
#include "web/error_bounds.h"
#include "web/route_guards.h"

namespace quorvel::web {

// Gives the first header of that name, in any case. The lengths are compared first because
// strncasecmp looks at no more than name.size() characters, so "Content-Type-X" would otherwise
// pass for "Content-Type".
std::optional<std::string> Headers::get(std::string_view name) const {
    for (const auto& [k, v] : items)
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
    return std::nullopt;
}

// Joins the values of a repeated header in the order they arrived: two lines "a" and "b" give
// "a,b". Nothing means the header is absent, while a header sent empty gives "".
std::optional<std::string> Headers::joined(std::string_view name) const {
    std::optional<std::string> out;
    for (const auto& [k, v] : items) {
        if (k.size() != name.size() || strncasecmp(k.data(), name.data(), name.size()) != 0)
            continue;
        if (out)
            out->append(",").append(v);
        else
            out = v;
    }
    return out;
}

// The fallback stands in for an absent header only; one that is present but empty gives "".
std::string Headers::value(std::string_view name, const std::string& fallback) const {
    auto v = get(name);
    return v ? *v : fallback;
}

// Marks the body as read, so body() returns this text and leaves the file and the stream alone.
// content_length follows the new text because the memory counts are computed from it.
void Request::set_body(std::string body) {
    body_ = std::move(body);
    body_read_ = true;
    content_length = static_cast<std::int64_t>(body_.size());
}

namespace {

// Reads the file of a body from its start, a piece at a time, for a parser that takes a stream.
class FileBodyBuf final : public std::streambuf {
  public:
    // The descriptor is borrowed: nothing here closes it, so it must stay open as long as the
    // buffer is in use.
    FileBodyBuf(int fd, std::int64_t length)
        : fd_(fd), left_(length), buf_(std::make_unique<char[]>(kPiece)) {}

  protected:
    // Called when the current piece is used up. A body of 600000 bytes arrives as pieces of
    // 262144, 262144 and 75712 bytes, after which left_ is 0 and the end is reported.
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        if (left_ <= 0) return traits_type::eof();
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(left_, kPiece));
        ssize_t n;
        do n = ::pread(fd_, buf_.get(), want, static_cast<off_t>(at_));
        while (n < 0 && errno == EINTR);
        // Bytes are still owed at this point, so an end of file is as much an error as a failed
        // read; reporting it as the end would pass off a shortened body as whole.
        if (n <= 0)
            throw HttpError(500, "500 Internal Server Error: the body could not be read back");
        at_ += n;
        left_ -= n;
        setg(buf_.get(), buf_.get(), buf_.get() + n);
        // to_int_type keeps a byte of 0xFF apart from eof, which a plain char conversion could
        // confuse.
        return traits_type::to_int_type(buf_[0]);
    }

  private:
    static constexpr std::int64_t kPiece = 262144;
    int fd_;
    // The position is kept here and given to pread, which leaves the descriptor's own offset
    // alone, so the same file can be read from its start again.
    std::int64_t at_ = 0, left_;
    std::unique_ptr<char[]> buf_;
};

// Weighs the JSON text of a body that lies in a file (see util::JsonWeight), a piece at a time.
std::int64_t weigh_json_file(int fd, std::int64_t length) {
    static constexpr std::int64_t kPiece = 262144;
    auto buf = std::make_unique<char[]>(kPiece);
    util::JsonWeight weight;
    // `at` moves only by what was read, so an interrupted read repeats the same piece.
    for (std::int64_t at = 0; at < length;) {
        const ssize_t n =
            ::pread(fd, buf.get(), static_cast<std::size_t>(std::min(kPiece, length - at)),
                    static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw HttpError(500, "500 Internal Server Error: the body could not be read back");
        weight.feed(std::string_view(buf.get(), static_cast<std::size_t>(n)));
        at += n;
    }
    return weight.bytes();
}

}  // namespace

// Uses a larger unit only when it divides evenly, so the text is exact: 2097152 gives "2 MB",
// 1572864 gives "1536 KB", 1500 gives "1500 B" and 0 gives "0 B".
std::string size_text(std::int64_t bytes) {
    if (bytes > 0 && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MB";
    if (bytes > 0 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KB";
    return std::to_string(bytes) + " B";
}

json size_limit_values(std::int64_t limit) {
    return {{"limit", size_text(limit)}};
}

HttpError body_too_large(std::int64_t limit) {
    return HttpError(413,
                     "413 Request Entity Too Large: more than " + std::to_string(limit) + " bytes",
                     "request_body_too_large", size_limit_values(limit));
}

void Request::count_parse_memory() {
    // Both body() and parse_body come through here, so a share already held is not taken twice;
    // small bodies are not counted at all.
    if (parse_memory_ || content_length <= kUncountedBody) return;
    parse_memory_ = take_parse_memory(content_length * kParseMemoryFactor);
}

// `document` is the weight of the parsed form and `text` the bytes of body text held in memory
// beside it, 0 when the parser reads from the file. The share grows to cover both, or the request
// is refused.
void Request::count_json_document(std::int64_t document, std::int64_t text) {
    // Waiting could not help a document larger than the whole budget, so the 413 is final: it is
    // kept in json_error_, and later calls of json_body throw it again without weighing anew.
    if (document > parse_memory_budget()) {
        json_parsed_ = true;
        json_ = nullptr;
        json_error_ = HttpError(
            413,
            "413 Request Entity Too Large: the document would take " +
                std::to_string(document >> 20) + " MiB to read, more than may ever be used at once",
            "request_body_too_large_to_read", size_limit_values(parse_memory_budget()));
        throw *json_error_;
    }
    // The share is never less than what the text's length alone calls for. If that is 40 MB and
    // document plus text come to 60 MB, a request holding 40 gives them back and takes 60; if they
    // come to 30 MB, it keeps its 40.
    const std::int64_t need = std::max(content_length * kParseMemoryFactor, document + text);
    const std::int64_t held = parse_memory_ ? content_length * kParseMemoryFactor : 0;
    if (need <= held) return;
    // What the text alone holds is given back and the whole taken again: one wait, one count.
    parse_memory_.reset();
    // Keeping the old share while waiting for more could leave several requests each waiting for
    // room the others hold.
    parse_memory_ = take_parse_memory(need);
}

// Reads the body once and keeps it; later calls return the same string. With neither a file nor a
// stream the body is empty.
const std::string& Request::body() {
    // A body refused once stays refused: a later call must not see the part read before.
    if (body_error_) throw *body_error_;
    if (body_read_) return body_;
    // Does not return: the return type only lets callers write `return refuse(...)`. The part
    // already read is dropped and the error kept, so each later call throws the same one.
    auto refuse = [&](HttpError e) -> const std::string& {
        body_read_ = true;
        body_.clear();
        body_error_ = e;
        throw e;
    };
    // Refuses by the declared length before anything is read. A negative length passes here, and
    // the stream loop below then counts the bytes itself.
    if (content_length > max_content_length) return refuse(body_too_large(max_content_length));
    // Waits for room in the budget, or fails with 503 and may be asked again.
    count_parse_memory();
    // Set only once the budget has let the request through. Set earlier, a second call after a 503
    // would return an empty body as if it had been sent.
    body_read_ = true;
    // The length must not be negative here, since the resize would turn it into an enormous
    // unsigned size.
    if (body_file >= 0 && content_length >= 0) {
        body_.resize(static_cast<std::size_t>(content_length));
        std::size_t got = 0;
        while (got < body_.size()) {
            const ssize_t n =
                ::pread(body_file, body_.data() + got, body_.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            // A read of 0 bytes means the file is shorter than content_length.
            if (n <= 0)
                return refuse(
                    HttpError(500, "500 Internal Server Error: the body could not be read back"));
            got += static_cast<std::size_t>(n);
        }
        return body_;
    }
    if (!body_stream) return body_;
    char buf[16384];
    while (*body_stream) {
        try {
            body_stream->read(buf, sizeof buf);
        } catch (const HttpError& e) {
            return refuse(e);
        }
        // The last read usually comes up short and sets the stream's fail state, yet gcount still
        // tells how many bytes it delivered. They are appended before the loop condition ends the
        // loop.
        auto n = body_stream->gcount();
        if (n <= 0) break;
        body_.append(buf, static_cast<std::size_t>(n));
        // Checked after each piece, so body_ exceeds the limit by at most one buffer of 16384
        // bytes before it is cleared.
        if (static_cast<std::int64_t>(body_.size()) > max_content_length)
            return refuse(body_too_large(max_content_length));
    }
    return body_;
}

// Judges the media type without its parameters, surrounding blanks or case: "
// Application/Problem+JSON; charset=utf-8" becomes "application/problem+json" and counts as JSON,
// while "text/json" does not.
bool Request::is_json() const {
    std::string mime = content_type().substr(0, content_type().find(';'));
    const auto b = mime.find_first_not_of(" \t");
    mime = b == std::string::npos ? "" : mime.substr(b, mime.find_last_not_of(" \t") - b + 1);
    std::transform(mime.begin(), mime.end(), mime.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    const std::string_view m = mime;
    return m == "application/json" || (m.starts_with("application/") && m.ends_with("+json"));
}

// Parses on the first call and returns the kept document afterwards. json_parsed_ is set after
// parse_body returns, so a budget 503 thrown inside it leaves the request unparsed and a later
// call starts again.
const json& Request::json_body() {
    if (json_error_) throw *json_error_;
    if (json_parsed_) return json_;
    parse_body(json_, member_list_items_);
    json_parsed_ = true;
    return json_;
}

// Parses afresh on each call and keeps no document, unlike json_body. A failure is shared, though:
// parse_body stores it in json_error_, and both methods throw it from then on.
nlohmann::ordered_json Request::ordered_json_body() {
    if (json_error_) throw *json_error_;
    nlohmann::ordered_json out;
    parse_body(out, util::kEveryItem);
    return out;
}

template <class J>
void Request::parse_body(J& out, std::size_t member_list_items) {
    // A large body that lies whole in a file is parsed from there, never held as one text.
    const bool from_file = !body_read_ && !body_error_ && body_file >= 0 && content_length > 0 &&
                           content_length <= max_content_length;
    // A large document is weighed before it is parsed, and its parse counted by what it weighs
    // (at least by the text's share): one that could never fit the budget is refused with 413
    // unparsed. A wait for room that ends in 503 leaves the request free to ask again.
    if (from_file && is_json()) count_json_document(weigh_json_file(body_file, content_length), 0);
    // For a file, b is just the still empty body_; calling body() would load the whole text into
    // memory. This is why the tests below ask from_file before they judge b.
    const std::string& b = from_file ? body_ : body();
    // Text and document are in memory together here, so the text's size is counted on top of the
    // document's weight.
    if (!from_file && static_cast<std::int64_t>(b.size()) > kUncountedBody && is_json()) {
        util::JsonWeight weight;
        weight.feed(b);
        count_json_document(weight.bytes(), static_cast<std::int64_t>(b.size()));
    }
    if (from_file) count_parse_memory();
    // Null is the answer for a request without a body and is what the caller gets from the early
    // return below.
    out = nullptr;
    // A request that sends nothing, or nothing under the JSON type, has no body; anything else
    // must be JSON. A failure is kept, so a guard that read the body leniently does not turn it
    // into an empty body.
    if (!from_file && b.empty() && (!headers.has("Content-Type") || is_json())) return;
    util::JsonParse read = util::JsonParse::Ok;
    // The type is checked before the parse, so a body under another type gets 415 even if its text
    // happens to be valid JSON.
    if (!is_json()) {
        json_error_ = HttpError(415, "415 Unsupported Media Type: the request body is not JSON");
    } else if (from_file) {
        FileBodyBuf buf(body_file, content_length);
        std::istream in(&buf);
        // member_list_items reaches the parser only for the json form; the ordered form ignores
        // it.
        if constexpr (std::is_same_v<J, json>)
            read = util::parse_json(in, out, util::kClientJsonDepth, member_list_items);
        else
            read = util::parse_json(in, out, util::kClientJsonDepth);
    } else {
        if constexpr (std::is_same_v<J, json>)
            read = util::parse_json(b, out, util::kClientJsonDepth, member_list_items);
        else
            read = util::parse_json(b, out, util::kClientJsonDepth);
    }
    if (read == util::JsonParse::TooDeep)
        json_error_ = HttpError(400, "Failed to decode JSON object: nested more than " +
                                         std::to_string(util::kClientJsonDepth) + " levels deep");
    else if (read == util::JsonParse::Malformed)
        json_error_ = HttpError(400, "Failed to decode JSON object");
    // Runs for ordered_json_body too, so json_ is reset here and not only `out`, which may hold
    // part of a document.
    if (json_error_) {
        // What json_body answers from now on.
        json_parsed_ = true;
        json_ = nullptr;
        throw *json_error_;
    }
}

// For callers that can do without a body: a malformed text (400) or a wrong type (415) gives null,
// as does no body. The error stays in the request, so json_body called afterwards still throws it.
json Request::lenient_json() {
    try {
        return json_body();
    } catch (const ParseBudgetBusy&) {
        // Thrown on, and caught ahead of the general case, because the body was not judged at all:
        // null would make a busy server look like an empty body.
        throw;
    } catch (const HttpError& e) {
        // A body over a limit stays a refusal, even for a lenient reader.
        if (e.status() == 413) throw;
        return nullptr;
    }
}

std::optional<std::string> Request::arg(const std::string& name) const {
    auto it = query.find(name);
    if (it == query.end()) return std::nullopt;
    return it->second;
}

// Replaces the first header of that name, in any case, and keeps the spelling it was stored with.
// A header that is meant to repeat has to be added to `headers` directly.
void Response::set_header(const std::string& name, const std::string& value) {
    for (auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) {
            v = value;
            return;
        }
    headers.emplace_back(name, value);
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
    return std::nullopt;
}

// Removes every header of that name, in any case; the others keep their order.
void Response::remove_header(std::string_view name) {
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [&](const auto& h) {
                                     return h.first.size() == name.size() &&
                                            strncasecmp(h.first.data(), name.data(), name.size()) == 0;
                                 }),
                  headers.end());
}

// Uses the same writer as json_response but adds no newline at the end.
std::string dump_json(const json& value) {
    std::string out;
    util::append_json(out, value);
    return out;
}

// A refusal that grows too long is written anew from `body`, since cutting the finished text would
// leave broken JSON. Replies below 400 have no such bound here.
Response json_response(const json& body, int status) {
    Response r;
    r.status = status;
    r.content_type = "application/json";
    util::append_json(r.body, body);
    r.body += '\n';
    // No refusal, whatever it lists, is answered with more than the error reply bound.
    if (status >= 400 && r.body.size() > max_error_reply_bytes())
        r.body = bounded_error_text(body, max_error_reply_bytes());
    return r;
}

Response text_response(std::string body, int status, std::string content_type) {
    Response r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body = std::move(body);
    return r;
}

// ---------------------------------------------------------------- router

namespace {
// The parts are views into `path`, which must outlive them. Empty parts are dropped, so "/a//b/"
// and "a/b" both give "a" and "b", and "/" gives none; patterns and request paths therefore match
// whatever their extra slashes.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        if (i >= path.size()) break;
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        parts.push_back(path.substr(i, j - i));
        i = j;
    }
    return parts;
}
}  // namespace

// Each entry points at the route's own block, so the result is valid only until the next route is
// added, which may move the routes.
std::vector<Router::RouteInfo> Router::describe() const {
    std::vector<RouteInfo> out;
    out.reserve(routes_.size());
    for (const auto& r : routes_)
        out.push_back({r.methods, r.pattern, r.doc.is_null() ? nullptr : &r.doc});
    return out;
}

namespace {
// A route's block, replaced by another that keeps the route's guards.
void replace_doc(json& doc, json with) {
    // The guard members were recorded by add and cannot be known to whoever writes the
    // documentation, so they are carried over and win over members of the same name. If either
    // block is no object, nothing is carried over.
    if (doc.is_object() && with.is_object())
        for (const char* member : {kTokenGuardMember, kGuardRefusalsMember})
            if (doc.contains(member)) with[member] = doc[member];
    doc = std::move(with);
}
}  // namespace

// Applies to the route added last, so it has to follow that add directly; with no routes it does
// nothing.
void Router::document_last(json doc) {
    if (!routes_.empty()) replace_doc(routes_.back().doc, std::move(doc));
}

// Compares the pattern as written, so "/t/<id>" does not find "/t/<table_id>". Only the first
// route with that pattern and method is documented; false means there is none.
bool Router::document(const std::string& method, const std::string& pattern, json doc) {
    for (auto& r : routes_) {
        if (r.pattern != pattern) continue;
        if (std::find(r.methods.begin(), r.methods.end(), method) == r.methods.end()) continue;
        replace_doc(r.doc, std::move(doc));
        return true;
    }
    return false;
}

void Router::add(const std::vector<std::string>& methods, const std::string& pattern,
                 Handler handler, std::optional<BodySize> body) {
    Route r;
    r.methods = methods;
    // An explicit size wins. Otherwise a single method outside GET, HEAD and OPTIONS is enough to
    // make the route Large.
    r.body = body ? *body
             : std::all_of(
                   methods.begin(), methods.end(),
                   [](const std::string& m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; })
                 ? BodySize::Small
                 : BodySize::Large;
    // "<id>" is a String named "id", "<int:n>" an Int named "n", "<path:rest>" a Path named
    // "rest". An unknown converter is read as String, and "<>" is too short to be a parameter.
    for (auto part : split_path(pattern)) {
        Segment s;
        if (part.size() > 2 && part.front() == '<' && part.back() == '>') {
            std::string inner(part.substr(1, part.size() - 2));
            auto colon = inner.find(':');
            if (colon == std::string::npos) {
                s.kind = Segment::String;
                s.text = inner;
            } else {
                std::string conv = inner.substr(0, colon);
                s.text = inner.substr(colon + 1);
                s.kind = conv == "int"    ? Segment::Int
                         : conv == "path" ? Segment::Path
                         : conv == "uuid" ? Segment::Uuid
                                          : Segment::String;
            }
        } else {
            s.text = std::string(part);
        }
        r.segments.push_back(std::move(s));
    }
    r.handler = std::move(handler);
    r.pattern = pattern;
    // The guard the handler was made with.
    if (json guard = token_guard_entry(take_token_guard_note()); !guard.is_null())
        r.doc = {{kTokenGuardMember, std::move(guard)}};
    // Guards leave these notes while they wrap a handler, as heavy_work does for its 429. Build
    // each handler right before its own add, or its notes may end up on another route. Without a
    // token guard r.doc is still null here, and the assignment turns it into an object.
    if (std::vector<int> refusals = take_guard_refusal_notes(); !refusals.empty())
        r.doc[kGuardRefusalsMember] = refusals;
    routes_.push_back(std::move(r));
}

std::vector<Router::Listed> Router::listed() const {
    std::vector<Listed> out;
    out.reserve(routes_.size());
    for (const auto& r : routes_) out.push_back({r.methods, r.pattern});
    return out;
}

// `params` may be null for a mere test. A route that fails late may already have written some
// parameters, so match fills them only for the winner.
bool Router::match_route(const Route& r, const std::vector<std::string_view>& parts,
                         std::map<std::string, std::string>* params) {
    std::size_t i = 0;
    for (std::size_t s = 0; s < r.segments.size(); ++s) {
        const Segment& seg = r.segments[s];
        // Takes all the remaining parts, at least one, joined by single slashes: "<path:p>" reads
        // "a//b" as "a/b". A route with a further segment after it does not match.
        if (seg.kind == Segment::Path) {
            if (i >= parts.size()) return false;
            std::string rest;
            for (std::size_t k = i; k < parts.size(); ++k) {
                if (k > i) rest += '/';
                rest += parts[k];
            }
            if (params) (*params)[seg.text] = rest;
            return s + 1 == r.segments.size();
        }
        if (i >= parts.size()) return false;
        std::string_view part = parts[i];
        switch (seg.kind) {
            case Segment::Literal:
                if (part != seg.text) return false;
                break;
            case Segment::Int:
                // Digits only, so "-5" does not match. The text is passed on unchanged and its
                // size is not checked: "007" stays "007", and a number too large for an integer
                // type still matches.
                if (part.empty() || !std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c); }))
                    return false;
                if (params) (*params)[seg.text] = std::string(part);
                break;
            case Segment::Uuid: {
                // 8-4-4-4-12 hexadecimal digits in any case, passed on in lower case.
                if (part.size() != 36) return false;
                std::string id(part);
                for (std::size_t k = 0; k < id.size(); ++k) {
                    const bool dash = k == 8 || k == 13 || k == 18 || k == 23;
                    if (dash ? id[k] != '-' : !std::isxdigit(static_cast<unsigned char>(id[k])))
                        return false;
                    id[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(id[k])));
                }
                if (params) (*params)[seg.text] = std::move(id);
                break;
            }
            default:
                if (params) (*params)[seg.text] = std::string(part);
        }
        ++i;
    }
    // Parts left over mean the path is longer than the pattern.
    return i == parts.size();
}

// Gives the handler of the best route together with the methods the path accepts. If the path
// exists but not for this method, only `allowed` is filled, which tells a 405 from a 404.
Router::Match Router::match(const std::string& method, const std::string& path) const {
    Match m;
    auto parts = split_path(path);
    // HEAD is served by the routes that list GET. The conditional makes a temporary string, which
    // the reference keeps alive to the end of the function.
    const std::string& want = method == "HEAD" ? std::string("GET") : method;
    // Among the routes that match, the most specific wins: segment by segment, a literal before
    // a typed value before any text before a path, so "/bases/shared-with-me" is never read as
    // "/bases/<base_id>"; routes equally specific keep their registration order.
    auto rank = [](const Route& r) {
        // The lists compare element by element from the left: "/bases/shared-with-me" ranks {0, 0}
        // and beats "/bases/<base_id>" with {0, 2}.
        std::vector<int> out;
        for (const auto& seg : r.segments)
            out.push_back(seg.kind == Segment::Literal                           ? 0
                          : seg.kind == Segment::Int || seg.kind == Segment::Uuid ? 1
                          : seg.kind == Segment::String                           ? 2
                                                                                  : 3);
        return out;
    };
    const Route* best = nullptr;
    std::vector<int> best_rank;
    for (const auto& r : routes_) {
        if (!match_route(r, parts, nullptr)) continue;
        bool method_ok = std::find(r.methods.begin(), r.methods.end(), want) != r.methods.end();
        // Collected before the method is tested, so routes that refuse this method count too; each
        // method is listed once.
        for (const auto& mth : r.methods)
            if (std::find(m.allowed.begin(), m.allowed.end(), mth) == m.allowed.end()) m.allowed.push_back(mth);
        if (!method_ok) continue;
        std::vector<int> r_rank = rank(r);
        // Strictly less, so that of two equal ranks the route added first stays.
        if (!best || r_rank < best_rank) {
            best = &r;
            best_rank = std::move(r_rank);
        }
    }
    if (best) {
        match_route(*best, parts, &m.params);
        // Points into the route list, so it is valid only as long as no route is added.
        m.handler = &best->handler;
        m.body = best->body;
        m.body_max = best->body_max;
    }
    return m;
}

// ---------------------------------------------------------------- URLs

std::string url_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Both digits are checked before the conversion, so stoi cannot throw; an incomplete or
        // wrong escape such as "%4" or "%zz" stays as written. Decoding is a single pass: "%2541"
        // gives "%41".
        if (c == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else if (c == '+' && plus_as_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// "a=1&b&&c=x=y" gives a="1", b="" and c="x=y": empty pairs are skipped and only the first "="
// separates. Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of its
// value. Repeated names are all kept, in their order.
std::multimap<std::string, std::string> parse_query(std::string_view query) {
    std::multimap<std::string, std::string> out;
    std::size_t i = 0;
    while (i <= query.size() && !query.empty()) {
        std::size_t amp = query.find('&', i);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view pair = query.substr(i, amp - i);
        if (!pair.empty()) {
            auto eq = pair.find('=');
            if (eq == std::string_view::npos) out.emplace(url_decode(pair, true), "");
            else out.emplace(url_decode(pair.substr(0, eq), true), url_decode(pair.substr(eq + 1), true));
        }
        if (amp == query.size()) break;
        i = amp + 1;
    }
    return out;
}

}  // namespace quorvel::web
