// Failures raised while a formula is parsed or evaluated.
#pragma once

#include <exception>
#include <string>

namespace quorvel::formulas {

// The formula engine's own failure: its message is shown to users as it is.
class FormulaError : public std::exception {
  public:
    explicit FormulaError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

  private:
    std::string message_;
};

// An operator or function met kinds of values it does not accept, a value could
// not be read as asked, or a built value left its size limits.
class TypeFailure : public std::exception {
  public:
    explicit TypeFailure(std::string detail) : detail_(std::move(detail)) {}
    const char* what() const noexcept override { return detail_.c_str(); }
    const std::string& detail() const noexcept { return detail_; }

  private:
    std::string detail_;
};

}  // namespace quorvel::formulas
