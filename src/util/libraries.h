// Process-wide state of the libraries that set themselves up on first use without a lock.
//
// Poco's OpenSSL set-up is reference counted by every object that uses OpenSSL (a token's
// digest engine among them) and its set-up and tear-down are not synchronised: when such objects
// are made and dropped on several threads while no other holds the count, one thread frees the
// state another is setting up. libgd sets up its FreeType font cache on the first text drawn;
// libcurl's global set-up is not thread-safe either.
// Holding this state for the whole run keeps both from ever happening on a request thread.
//
//   int main() {
//       util::Libraries libraries;  // before any thread starts
//       ...                         // every thread stopped before it goes
//   }
#pragma once

namespace quorvel::util {

class Libraries {
  public:
    Libraries();
    ~Libraries();
    Libraries(const Libraries&) = delete;
    Libraries& operator=(const Libraries&) = delete;
};

}  // namespace quorvel::util
