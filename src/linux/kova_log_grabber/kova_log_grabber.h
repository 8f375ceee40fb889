// The steps of one log collection: the data folder and the system log are
// copied into a working folder, which is zipped onto the user's desktop.
#pragma once

#include <ctime>
#include <string>

// Copies the data folder (without its download folder) into `collection_folder`.
// A missing data folder leaves "message.info.txt" there instead, a copy that
// fails "message.error.txt" with the reasons. True when the data folder existed.
bool get_logs_located_in_usr_local_corvane_Slatework(const std::string& collection_folder);

// Removes "Slatework/download" below `working_folder` if it is a folder.
void delete_download_directory(const std::string& working_folder);

// Copies /var/log/syslog when it is readable, else the last 10,000 lines of
// the journal, to "system.log" in `collection_folder`. Neither is an error.
void copy_system_log(const std::string& collection_folder);

// XDG_DESKTOP_DIR of user-dirs.dirs, else ~/Desktop, each made when missing;
// the home folder when neither can be made.
std::string kova_log_grabber_desktop_folder();

// Zips the contents of `working_folder` to "Slatework_yyyyMMdd_HHmmss.zip" (local
// time `when`) in `desktop_folder`, or "…_1.zip", "…_2.zip" when that name is
// taken. Written under a temporary name first, so a failure leaves no archive.
// The archive's path, or an empty string on failure.
std::string kova_log_grabber_write_archive(const std::string& working_folder, const std::string& desktop_folder,
                                           std::time_t when);
