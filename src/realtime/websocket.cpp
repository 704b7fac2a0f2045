/*
 * Implements the byte-level side of a WebSocket server: the handshake reply, outgoing frames and
 * the parsing of client frames. The caller appends received bytes to one buffer and calls next
 * until it reports NeedMore; after Failed, close_code gives the number to put into close_frame.
 * Reader keeps a half-received message between calls, so each connection needs its own Reader and
 * buffer.
 */
#include "realtime/websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace quorvel::realtime::ws {

std::string accept_key(std::string_view client_key) {
    // Fixed by RFC 6455. The client key is hashed as the text it arrived in, without base64
    // decoding, and any other suffix makes clients reject the handshake.
    static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string text(client_key);
    text += kGuid;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // The 20-byte digest encodes to 4 * 7 = 28 characters, plus the terminating NUL that
    // EVP_EncodeBlock writes but leaves out of n.
    unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::string frame(Opcode opcode, std::string_view payload) {
    std::string out;
    const std::size_t n = payload.size();
    // The longest header is 10 bytes: two fixed ones and an eight-byte length.
    out.reserve(n + 10);
    out.push_back(static_cast<char>(0x80 | opcode));
    // The shortest length form is chosen, with the high byte first: 300 bytes give 126, 0x01,
    // 0x2C, while 70000 bytes need 127 and eight length bytes.
    if (n < 126) {
        out.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>((n >> 8) & 0xFF));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF));
    }
    out.append(payload);
    return out;
}

std::string close_frame(int code) {
    // The code goes high byte first, so 1002 becomes 0x03 0xEA.
    char body[2] = {static_cast<char>((code >> 8) & 0xFF), static_cast<char>(code & 0xFF)};
    return frame(kClose, std::string_view(body, 2));
}

Reader::Status Reader::next(std::string& input, Message& out) {
    while (true) {
        // NeedMore leaves the incomplete frame in the input, and its header is parsed again on the
        // next call.
        if (input.size() < 2) return Status::NeedMore;
        const auto* p = reinterpret_cast<const unsigned char*>(input.data());
        const bool fin = p[0] & 0x80;
        const int rsv = p[0] & 0x70;
        const auto opcode = static_cast<Opcode>(p[0] & 0x0F);
        const bool masked = p[1] & 0x80;
        std::uint64_t len = p[1] & 0x7F;
        std::size_t pos = 2;
        if (rsv || !masked) {
            close_code_ = kCloseProtocolError;
            return Status::Failed;
        }
        if (len == 126) {
            if (input.size() < 4) return Status::NeedMore;
            len = (std::uint64_t{p[2]} << 8) | p[3];
            pos = 4;
        } else if (len == 127) {
            if (input.size() < 10) return Status::NeedMore;
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
            pos = 10;
        }
        const bool control = opcode & 0x8;
        if (control && (!fin || len > 125)) {
            close_code_ = kCloseProtocolError;
            return Status::Failed;
        }
        // Counts the fragments already held, so the limit covers the joined message: with a limit
        // of 1000 and 600 bytes held, a 500-byte continuation fails before its payload is awaited.
        if (!control && len + partial_.size() > max_message_) {
            close_code_ = kCloseTooBig;
            return Status::Failed;
        }
        if (input.size() < pos + 4 + len) return Status::NeedMore;
        const unsigned char* mask = p + pos;
        pos += 4;
        std::string payload(input, pos, static_cast<std::size_t>(len));
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] ^= static_cast<char>(mask[i % 4]);
        // Must come after unmasking, because p and mask point into the input and erasing shifts
        // its bytes.
        input.erase(0, pos + static_cast<std::size_t>(len));

        // Control frames may arrive between fragments, so they are returned at once and partial_
        // stays as it is.
        if (control) {
            if (opcode != kClose && opcode != kPing && opcode != kPong) {
                close_code_ = kCloseProtocolError;
                return Status::Failed;
            }
            out.opcode = opcode;
            out.payload = std::move(payload);
            return Status::Ready;
        }
        if (opcode == kContinuation) {
            if (!in_fragments_) {
                close_code_ = kCloseProtocolError;
                return Status::Failed;
            }
            partial_ += payload;
        } else if (opcode == kText || opcode == kBinary) {
            if (in_fragments_) {
                close_code_ = kCloseProtocolError;
                return Status::Failed;
            }
            partial_ = std::move(payload);
            partial_opcode_ = opcode;
            in_fragments_ = true;
        } else {
            close_code_ = kCloseProtocolError;
            return Status::Failed;
        }
        // Without FIN the loop goes on to the next frame in the input.
        if (fin) {
            out.opcode = partial_opcode_;
            out.payload = std::move(partial_);
            // A moved-from string has unspecified contents, and the size check relies on partial_
            // being empty between messages.
            partial_.clear();
            in_fragments_ = false;
            return Status::Ready;
        }
    }
}

}  // namespace quorvel::realtime::ws
