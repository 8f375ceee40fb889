// Whether a file may be trusted by a process that other users must not steer
// (the daemon runs as root): the file and every folder on the way to it
// belong to root or to this process's user and no one else may write them,
// and a link counts only when it leads to such a file the same way.
#pragma once

#include <sys/types.h>

#include <string>

// Root, or the user this process runs as.
bool kova_trusted_uid(long uid);

// Opens the program at the absolute `path` for running, following links only
// through trusted folders. The file must be a regular, executable file of root
// or of our user that neither its group nor others may write. Returns an
// O_PATH descriptor of exactly the file checked (run it through the
// descriptor, never again by name), or -1 with the reason in `why`.
// `resolved` (optional) receives the path with every link followed.
int kova_trusted_program_open(const std::string& path, std::string* why, std::string* resolved = nullptr);

// Creates the folder `path` and any missing folders above it. The folder
// itself, when this call creates it, is 0700: it holds logs and the pairing
// key, which no other user reads. True when it is a folder afterwards;
// otherwise false with the reason in `error` (optional).
bool kova_create_private_folder(const std::string& path, std::string* error = nullptr);
