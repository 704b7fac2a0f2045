// Attachments on local disk.
#pragma once

#include <string>

namespace quorvel::files {

class AttachmentService {
  public:
    // The serving application's upload folder as configured and the program folder; the
    // application factory hands them over when it builds the application that serves requests.
    static void configure(std::string upload_folder, std::string program_folder);

    // The absolute folder of uploaded files, created with any missing parents when it does not
    // exist: the configured folder as it is when absolute, otherwise inside the program folder
    // (beside the executable in the packaged build). Throws std::filesystem::filesystem_error
    // when it cannot be made, and std::runtime_error before the application is configured.
    static std::string get_upload_path();
};

}  // namespace quorvel::files
