// Captures what the code prints on the console while the object lives.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

namespace quorvel::testing {

class CaptureCout {
  public:
    CaptureCout() : old_(std::cout.rdbuf(out_.rdbuf())) {}
    ~CaptureCout() { std::cout.rdbuf(old_); }
    CaptureCout(const CaptureCout&) = delete;
    CaptureCout& operator=(const CaptureCout&) = delete;

    // What was printed so far.
    std::string text() const { return out_.str(); }
    // What was printed so far, which is then forgotten.
    std::string take() {
        std::string t = out_.str();
        out_.str("");
        return t;
    }

  private:
    std::ostringstream out_;
    std::streambuf* old_;
};

}  // namespace quorvel::testing
