// Temporary files of the server. Every one of them is made under TMPDIR (/tmp when it is not
// set): a file that needs no name is removed from its folder as soon as it is made, so that it
// lives only while its descriptor is open; a file or folder that needs a name goes into a folder
// of this process's own,
//     <TMPDIR>/quorvel-<host>-<pid>-<start>-<random>/
// (`start` is the process's start time in clock ticks since boot, as /proc/<pid>/stat gives it).
// The folder is made at its first use and holds an owner file (pid, start time, boot id) on which
// the process holds a lock for its whole life, by a descriptor its children do not get. It is
// removed when the process stops in order, and by the next server process that starts once no
// live process holds that lock. Locks are the kernel's, so this holds across process-id spaces
// (a server in a container that shares this TMPDIR sees another's folder as held, though it cannot
// see its process). A folder whose owner file names no lock (made by an older version) goes once
// its owner is gone: no process of that id runs, or the one that does started at another time or
// in another boot. What a killed process left in its folder therefore never outlives a restart.
#pragma once

#include <string>

namespace quorvel::util {

// TMPDIR, or /tmp.
std::string temp_base_folder();

// This process's folder, made (mode 0700) at the first call and again if it was removed since.
// Throws std::runtime_error when it cannot be made.
std::string process_temp_folder();

// A new private file (mode 0600) in this process's folder, named `prefix` and random letters:
// its descriptor (close-on-exec), its path in `path`. -1 with errno set when none can be made.
int make_temp_file(const std::string& prefix, std::string& path);

// A new private file that is already removed from its folder: its descriptor (close-on-exec),
// or -1 with errno set. While it is open, /proc/self/fd shows it as `prefix`... "(deleted)".
int make_unnamed_temp_file(const std::string& prefix);

// A new private folder (mode 0700) in this process's folder, named `prefix` and random letters;
// "" with errno set when none can be made.
std::string make_temp_folder(const std::string& prefix);

// Removes this process's folder and all in it (on an orderly stop).
void remove_process_temp_folder();

// Removes from `base` (TMPDIR when empty) the folders of server processes that are gone, with
// all they hold, each while holding its owner file's lock; folders held by a live process, of
// other hosts and of other users stay. Answers how many were removed.
int sweep_left_temp_folders(const std::string& base = "");

}  // namespace quorvel::util
