// The program's own exception kinds and the handlers that turn any failure escaping a
// route into an error envelope carrying the request id.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "web/http.h"

namespace quorvel::web {

// The one way a service or a route refuses a request: a message key, the HTTP status, the
// error word and details. handle_exception turns it into the error envelope. The full form
// carries the error word (never empty) and the request id; see Refusal for the short form.
class APIError : public std::runtime_error {
public:
    explicit APIError(const std::string& message = "operation_failed", int code = 400,
                      const std::string& error = "api_error", json details = json::array())
        : std::runtime_error(message), message_(message), code_(code),
          error_(error.empty() ? "api_error" : error), details_(std::move(details)) {}
    const std::string& message() const { return message_; }
    int code() const { return code_; }
    // The error word; "" only for a short-form refusal that answers without one.
    const std::string& error() const { return error_; }
    const json& details() const { return details_; }
    // Whether the envelope carries the request id (and always an error word).
    bool full_form() const { return full_form_; }
    // Seconds after which the request may pass (a limit's window): the reply's Retry-After.
    // 0: none.
    int retry_after() const { return retry_after_; }
    void set_retry_after(int seconds) { retry_after_ = seconds; }

  protected:
    struct ShortForm {};
    APIError(ShortForm, const std::string& message, int code, std::string error, json details)
        : std::runtime_error(message),
          message_(message),
          code_(code),
          error_(std::move(error)),
          details_(std::move(details)),
          full_form_(false) {}

  private:
    std::string message_;
    int code_;
    std::string error_;
    json details_;
    bool full_form_ = true;
    int retry_after_ = 0;
};

// A refusal in the short envelope that the route families answer their own refusals with: the
// message key and status, the error word only when one is given, details only when not null,
// and no request id.
class Refusal : public APIError {
  public:
    explicit Refusal(const std::string& message, int code = 400, std::string error = "",
                     json details = nullptr)
        : APIError(ShortForm{}, message, code, std::move(error), std::move(details)) {}
};

class ValidationError : public APIError {
public:
    explicit ValidationError(const std::string& message = "validation_error", json details = json::array())
        : APIError(message, 422, "validation_error", std::move(details)) {}
};

class ResourceNotFoundError : public APIError {
public:
    explicit ResourceNotFoundError(const std::string& resource = "resource_not_found")
        : APIError(resource, 404, "not_found") {}
};

class PermissionDeniedError : public APIError {
public:
    explicit PermissionDeniedError(const std::string& message = "permission_denied")
        : APIError(message, 403, "permission_denied") {}
};

class ConflictError : public APIError {
public:
    explicit ConflictError(const std::string& message = "conflict") : APIError(message, 409, "conflict") {}
};

// A request-schema validation failure: field name to its messages, in the validator's order.
class SchemaValidationError : public std::runtime_error {
public:
    explicit SchemaValidationError(nlohmann::ordered_json errors)
        : std::runtime_error("validation failed"), errors_(std::move(errors)) {}
    const nlohmann::ordered_json& errors() const { return errors_; }

private:
    nlohmann::ordered_json errors_;
};

// Status and error word of a database integrity error, by its lower-cased message.
struct IntegrityClass {
    int status;
    std::string key;
};
IntegrityClass classify_integrity_error(const std::string& message);

// Answers the failure in `error` for `request` (the request context gives the request id,
// the user and the debug flag).
Response handle_exception(std::exception_ptr error, Request& request);

// The plain page for a path outside the API that no route serves.
Response plain_not_found_page();

}  // namespace quorvel::web
