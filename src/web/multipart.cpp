/*
 * Gives part handlers a part's disposition parameters, or drains a part they do not want.
 */
#include "web/multipart.h"

#include <string>

namespace quorvel::web {

Poco::Net::NameValueCollection part_parameters(const Poco::Net::MessageHeader& header) {
    std::string disposition;
    Poco::Net::NameValueCollection params;
    if (header.has("Content-Disposition"))
        Poco::Net::MessageHeader::splitParameters(header.get("Content-Disposition"), disposition,
                                                  params);
    return params;
}

void skip_part(std::istream& stream) {
    char sink[65536];
    // A short last block fails the read yet has a count; only an empty read ends the loop.
    while (stream.read(sink, sizeof sink) || stream.gcount() > 0) {
    }
}

}  // namespace quorvel::web
