// Writes a folder's contents into a zip archive with minizip.
#pragma once

#include <string>

// Zips everything inside `folder` into `archive_path` (created or replaced):
// entry names are relative to `folder`, folders get their own "name/" entry,
// regular files are deflated, anything else (links, sockets) is left out.
// False, with `error` set, when the archive could not be written completely;
// the caller then removes the file.
bool kova_zip_folder_contents(const std::string& folder, const std::string& archive_path, std::string* error);
