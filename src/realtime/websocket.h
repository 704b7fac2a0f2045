// WebSocket framing (RFC 6455) for the server side: the opening handshake's accept key, the
// frames the server sends (never masked) and an incremental reader of the frames a client
// sends (always masked), with fragments joined and a size limit per message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::realtime::ws {

enum Opcode : std::uint8_t {
    kContinuation = 0x0,
    kText = 0x1,
    kBinary = 0x2,
    kClose = 0x8,
    kPing = 0x9,
    kPong = 0xA,
};

// Close codes the server uses.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseTooBig = 1009;

// The value of Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
std::string accept_key(std::string_view client_key);

// One unmasked frame with FIN set.
std::string frame(Opcode opcode, std::string_view payload);
// A close frame carrying `code` (and no reason).
std::string close_frame(int code);

// A complete message or control frame taken from the input.
struct Message {
    Opcode opcode = kText;  // kText, kBinary, kClose, kPing or kPong
    std::string payload;
};

class Reader {
  public:
    explicit Reader(std::size_t max_message) : max_message_(max_message) {}
    enum class Status { NeedMore, Ready, Failed };
    // Takes the next message out of `input` (consuming its bytes). Failed: the input breaks
    // the protocol or passes the size limit; `close_code()` says which.
    Status next(std::string& input, Message& out);
    int close_code() const { return close_code_; }

  private:
    std::size_t max_message_;
    std::string partial_;  // the fragments of a message so far
    Opcode partial_opcode_ = kText;
    bool in_fragments_ = false;
    int close_code_ = kCloseProtocolError;
};

}  // namespace quorvel::realtime::ws
