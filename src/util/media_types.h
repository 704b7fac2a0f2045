// The media type of a file name by its extension, from a table compiled into the program.
#pragma once

#include <optional>
#include <string>

namespace quorvel::util {

// The type for an extension given with or without its leading dot, in any case; nothing when
// the table has no entry.
std::optional<std::string> media_type_of_extension(const std::string& extension);

// The type of a file name by the part from its last dot (a name without a dot, or whose only
// dot begins it, has no extension); "application/octet-stream" when the table has no entry.
std::string media_type_of_name(const std::string& file_name);

}  // namespace quorvel::util
