// Files that a reply is sent from and that live only as long as the reply. A handler that spools
// its reply to a temporary file removes the file's name at once and hands the open descriptor
// over here; the reply names the file by the path answered, and the server closes every file
// held for the reply on its thread once that reply has ended, however it ended (sent, failed,
// or its client gone), so that no temporary file outlives its reply.
//
//   r.file_path = web::hold_for_reply(fd);   // in a handler; the server streams and closes it
#pragma once

#include <string>

namespace quorvel::web {

// Takes the open descriptor `fd` over; answers the path by which a Response's file_path sends
// the file's content.
std::string hold_for_reply(int fd);

// Closes the files held for the reply of the calling thread (the server, after each reply).
void close_reply_files();

}  // namespace quorvel::web
