// Helpers for the part handlers of multipart uploads.
#pragma once

#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/NameValueCollection.h>

#include <istream>

namespace quorvel::web {

// The parameters of a part's Content-Disposition header (name, filename, ...); empty without
// one.
Poco::Net::NameValueCollection part_parameters(const Poco::Net::MessageHeader& header);
// Reads a part that is not wanted to its end, keeping nothing.
void skip_part(std::istream& stream);

}  // namespace quorvel::web
