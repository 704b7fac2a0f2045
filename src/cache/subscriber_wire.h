// The few pieces of the Redis wire protocol that a subscribing connection needs: it holds a
// plain socket of its own (a subscription cannot share a pooled command connection) and reads
// the pushed messages as they come.
#pragma once

#include <string>
#include <vector>

#include "cache/redis.h"

namespace quorvel::cache {

// A TCP connection to the server at `address` (close-on-exec); -1 when none could be made.
int connect_subscriber(const RedisAddress& address);
// The first bytes a subscriber sends: AUTH when the address has a password, then SUBSCRIBE.
std::string subscribe_request(const RedisAddress& address, const std::string& channel);
// One command in the wire encoding.
std::string encode_command(const std::vector<std::string>& args);
// Reads one reply from `fd` (bytes read past it stay in `buf`) as a flat list of its texts: a
// plain reply is a list of one, an error reply keeps its leading "-", a null text is empty.
// False when the connection ended or the reply is malformed or larger than a subscriber takes.
bool read_pushed_reply(int fd, std::string& buf, std::vector<std::string>& out);

}  // namespace quorvel::cache
