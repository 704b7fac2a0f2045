/*
 * Turns an exception that escapes a route into an HTTP reply. handle_exception rethrows the
 * pointer it is given and lets the catch clauses sort it, from deliberate refusals down to
 * failures of unknown type; database constraint errors are sorted further by their message text.
 * Database errors, HTTP statuses without a word of their own and unknown failures are first logged
 * with request id, user and stack trace.
 */
#include "web/errors.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include "i18n/i18n.h"
#include "store/database.h"
#include "util/log.h"
#include "util/stacktrace.h"
#include "web/context.h"
#include "web/envelope.h"

namespace quorvel::web {

// The first match decides, so a message that mentions both "unique" and "foreign key" is a 409.
// For example, "UNIQUE constraint failed" is lower-cased, matches "unique" and gives 409 with
// duplicate_entry.
IntegrityClass classify_integrity_error(const std::string& message) {
    std::string m = message;
    // std::tolower is undefined for most negative values, so each byte passes as unsigned char;
    // UTF-8 bytes are negative where char is signed.
    std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::tolower(c); });
    if (m.find("unique") != std::string::npos || m.find("duplicate") != std::string::npos)
        return {409, "duplicate_entry"};
    if (m.find("foreign key") != std::string::npos) return {400, "foreign_key_constraint"};
    if (m.find("not null") != std::string::npos || m.find("not-null") != std::string::npos)
        return {400, "not_null_constraint"};
    return {400, "integrity_error"};
}

Response plain_not_found_page() {
    return text_response(
        "<!doctype html>\n<html lang=en>\n<title>404 Not Found</title>\n<h1>Not Found</h1>\n"
        "<p>The requested URL was not found on the server. If you entered the URL manually please check your "
        "spelling and try again.</p>\n",
        404);
}

namespace {

// The demangled name is allocated with malloc, so it is copied into out before std::free, which
// also accepts the null left by a failed call. Only the part after the last "::" is kept:
// std::runtime_error becomes runtime_error.
std::string type_name(const std::type_info& t) {
    int status = 0;
    char* n = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
    std::string out = (status == 0 && n) ? n : t.name();
    std::free(n);
    auto colon = out.rfind("::");
    return colon == std::string::npos ? out : out.substr(colon + 2);
}

void log_with_context(const Request& req, const std::string& kind, const std::string& text) {
    RequestContext* ctx = current_context();
    std::string rid = ctx ? ctx->request_id : "";
    std::string line = "[" + rid + "] Request: " + req.method + " " + req.path;
    if (ctx && !ctx->token_subject.empty()) line += " | User: " + ctx->token_subject;
    line += " | Error: " + kind + ": " + text;
    QV_ERROR(line);
    QV_ERROR("[" + rid + "] Stack trace:\n" + util::last_throw_trace());
}

// A null result sends handle_exception on to its logged http_error answer; a listed word serves as
// both message key and error word.
const char* http_reason(int status) {
    switch (status) {
        case 400: return "bad_request";
        case 401: return "unauthorized";
        case 403: return "forbidden";
        case 404: return "not_found";
        case 405: return "method_not_allowed";
    }
    return nullptr;
}

}  // namespace

// APIError and SchemaValidationError derive from std::runtime_error, so the std::exception clause
// must stay below them or each refusal would become a 500. Subclasses such as Refusal are caught
// as APIError by reference, and full_form() tells which envelope they get.
Response handle_exception(std::exception_ptr error, Request& req) {
    RequestContext* ctx = current_context();
    const std::string rid = ctx ? ctx->request_id : "";
    const bool debug = ctx && ctx->debug;
    try {
        std::rethrow_exception(error);
    } catch (const APIError& e) {
        Response r;
        if (!e.full_form()) {
            std::optional<std::string> word;
            if (!e.error().empty()) word = e.error();
            std::optional<json> details;
            if (!e.details().is_null()) details = e.details();
            r = error_response(e.message(), e.code(), word, details);
        } else {
            QV_WARNING("[" + rid + "] API Error: " + e.error() + " - " + e.message());
            std::optional<json> details;
            // An empty array is the full form's default and means no details, so it is left out;
            // the short form leaves out null only.
            if (e.details().is_array() ? !e.details().empty() : !e.details().is_null())
                details = e.details();
            r = error_response(e.message(), e.code(), e.error(), details, rid);
        }
        if (e.retry_after() > 0) r.set_header("Retry-After", std::to_string(e.retry_after()));
        return r;
    } catch (const SchemaValidationError& e) {
        return error_response("validation_error", 422, std::string("validation_error"), validation_details(e.errors()),
                              rid);
    } catch (const ParseBudgetBusy& e) {
        // Bodies being read hold the memory this one needs: come back a little later.
        Response r = error_response(
            i18n::translate("server_busy_try_again_later", json::array({e.retry_after()})), 503,
            std::string("service_unavailable"), std::nullopt, rid);
        r.set_header("Retry-After", std::to_string(e.retry_after()));
        return r;
    } catch (const HttpError& e) {
        int s = e.status();
        if (s == 400) {
            QV_WARNING("[" + rid + "] Bad request: " + std::string(e.what()));
            return error_response("bad_request", 400, std::string("bad_request"), std::nullopt, rid);
        }
        // rfind with position 0 is a prefix test: a 404 for /api/x gets the JSON envelope, one for
        // /about the HTML page.
        if (s == 404 && req.path.rfind("/api/", 0) != 0) return plain_not_found_page();
        if (const char* word = http_reason(s)) return error_response(word, s, std::string(word), std::nullopt, rid);
        log_with_context(req, "HTTPException", e.what());
        // One that names its cause (a body over its limit) says so; any other says it failed.
        const std::string message = e.message_key().empty()
                                        ? std::string("http_error")
                                        : i18n::translate(e.message_key(), e.message_values());
        return error_response(message, s, std::string("http_error"), std::nullopt, rid);
    } catch (const store::DatabaseError& e) {
        // The database's own text goes to the log only; the reply carries a fixed word.
        log_with_context(req, e.kind_name(), e.what());
        if (e.kind() == store::ErrorKind::Integrity) {
            auto c = classify_integrity_error(e.what());
            return error_response(c.key, c.status, c.key, std::nullopt, rid);
        }
        return error_response("database_error", 500, std::string("database_error"), std::nullopt, rid);
    } catch (const std::exception& e) {
        log_with_context(req, type_name(typeid(e)), e.what());
        // The exception's text reaches the client only when the context has debug set.
        return error_response(debug ? std::string(e.what()) : "internal_server_error", 500,
                              std::string("internal_server_error"), std::nullopt, rid);
    } catch (...) {
        log_with_context(req, "UnknownError", "unknown failure");
        return error_response("internal_server_error", 500, std::string("internal_server_error"), std::nullopt, rid);
    }
}

}  // namespace quorvel::web
