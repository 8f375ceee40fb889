// kova_log_grabber: packs the data folder's logs and the system log into one
// zip archive on the user's desktop. Takes no arguments, prints the archive's
// path (nothing when none was written) and always ends with status 0.
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "kova_log_grabber.h"

namespace fs = std::filesystem;

int main() {
    fs::path working;
    std::error_code ec;
    try {
        fs::path temp = fs::temp_directory_path(ec);
        if (ec) temp = "/tmp";
        working = temp / boost::uuids::to_string(boost::uuids::random_generator()());
        // The copies may hold what only the user may read.
        if (mkdir(working.c_str(), 0700) != 0) return 0;
        fs::path collection = working / "Slatework";
        get_logs_located_in_usr_local_corvane_Slatework(collection.string());
        delete_download_directory(working.string());
        copy_system_log(collection.string());
        std::string archive =
            kova_log_grabber_write_archive(working.string(), kova_log_grabber_desktop_folder(), std::time(nullptr));
        // The About window names the file it tells the user about.
        if (!archive.empty()) std::printf("%s\n", archive.c_str());
    } catch (...) {
        // Nothing is reported: the caller only learns whether the collector ran.
    }
    if (!working.empty()) fs::remove_all(working, ec);
    return 0;
}
