/*
 * Writes every folder and regular file below a folder into a new zip archive through minizip.
 * kova_zip_folder_contents first lists the whole tree with sorted_entries, then opens the archive
 * and, in sorted order, adds a stored folder entry with add_directory or a deflated file entry
 * with add_file, both dated and moded by entry_info. The first failure stops the loop and leaves
 * its message in *error, and the archive is still closed.
 */
#include "kova_zip_writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

#include <minizip/zip.h>

namespace fs = std::filesystem;

namespace {

// Each file is copied through one buffer of 256 KiB, so memory use does not grow with the file's
// size.
constexpr size_t kChunkSize = 256 * 1024;
constexpr uLong kDosDirectoryAttribute = 0x10;

// Zip entries carry the local modification time in separate fields: tm_mon stays 0-based as struct
// tm has it, while the year is stored as the full year number. A file of mode 0100644 gets
// external_fa 0x81A40000, a folder of mode 040755 gets 0x41ED0010, the low 0x10 being the DOS
// folder bit.
zip_fileinfo entry_info(const struct stat& status, bool directory) {
    zip_fileinfo info = {};
    struct tm local = {};
    localtime_r(&status.st_mtime, &local);
    info.tmz_date.tm_sec = local.tm_sec;
    info.tmz_date.tm_min = local.tm_min;
    info.tmz_date.tm_hour = local.tm_hour;
    info.tmz_date.tm_mday = local.tm_mday;
    info.tmz_date.tm_mon = local.tm_mon;
    info.tmz_date.tm_year = local.tm_year + 1900;
    // Unix permissions in the upper half, as unzip expects them.
    info.external_fa = (static_cast<uLong>(status.st_mode & 0xFFFF) << 16) | (directory ? kDosDirectoryAttribute : 0);
    return info;
}

bool add_directory(zipFile zip, const std::string& name, const struct stat& status, std::string* error) {
    zip_fileinfo info = entry_info(status, true);
    // The trailing slash marks the entry as a folder; it is stored (method 0) and gets no data.
    if (zipOpenNewFileInZip64(zip, (name + "/").c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0) != ZIP_OK) {
        *error = "cannot add " + name + "/";
        return false;
    }
    return zipCloseFileInZip(zip) == ZIP_OK || (*error = "cannot close " + name + "/", false);
}

bool add_file(zipFile zip, const fs::path& path, const std::string& name, const struct stat& status,
              std::string* error) {
    std::ifstream input(path, std::ios::binary);
    if (!input) {
        *error = "cannot read " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    zip_fileinfo info = entry_info(status, false);
    // Files of 0xFFFFFFFF bytes or more need zip64 headers, decided from the size lstat saw.
    int zip64 = status.st_size >= 0xFFFFFFFFLL ? 1 : 0;
    if (zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                              Z_DEFAULT_COMPRESSION, zip64) != ZIP_OK) {
        *error = "cannot add " + name;
        return false;
    }
    std::vector<char> buffer(kChunkSize);
    bool ok = true;
    // The last read falls short and sets eof, but gcount still holds its bytes, so they are
    // written before the loop ends; an empty file gives an empty entry.
    while (ok && input) {
        input.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        std::streamsize count = input.gcount();
        if (count > 0 && zipWriteInFileInZip(zip, buffer.data(), static_cast<unsigned>(count)) != ZIP_OK) {
            *error = "cannot write " + name;
            ok = false;
        }
    }
    // bad() separates a real read error from the ordinary end of file.
    if (ok && input.bad()) {
        *error = "cannot read " + path.string();
        ok = false;
    }
    // The entry is closed on every path once opened; a close failure is reported only when nothing
    // failed before it.
    if (zipCloseFileInZip(zip) != ZIP_OK && ok) {
        *error = "cannot close " + name;
        ok = false;
    }
    return ok;
}

// Entries in a stable order: a folder before what it holds.
std::vector<fs::path> sorted_entries(const fs::path& folder, std::string* error) {
    std::vector<fs::path> entries;
    std::error_code ec;
    // Listing stops at the first error, and the paths found until then are still returned with
    // *error set.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    if (ec) *error = "cannot list " + folder.string() + ": " + ec.message();
    // Paths compare element by element, so "Slatework" sorts before "Slatework/app.log" and each
    // folder precedes its contents.
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace

bool kova_zip_folder_contents(const std::string& folder, const std::string& archive_path, std::string* error) {
    std::vector<fs::path> entries = sorted_entries(folder, error);
    // Any text in *error now means the listing failed, so callers must pass it empty.
    if (!error->empty()) return false;
    zipFile zip = zipOpen64(archive_path.c_str(), APPEND_STATUS_CREATE);
    if (!zip) {
        *error = "cannot create " + archive_path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    for (const fs::path& path : entries) {
        struct stat status = {};
        // lstat does not follow links, so a symlink is neither folder nor regular file and gets no
        // entry.
        if (lstat(path.c_str(), &status) != 0) continue;  // gone since it was listed
        // With folder "/tmp/w", "/tmp/w/Slatework/system.log" becomes "Slatework/system.log",
        // always with forward slashes.
        std::string name = path.lexically_relative(folder).generic_string();
        if (S_ISDIR(status.st_mode))
            ok = add_directory(zip, name, status, error);
        else if (S_ISREG(status.st_mode))
            ok = add_file(zip, path, name, status, error);
        if (!ok) break;
    }
    // zipClose runs even after a failed entry so the handle is released; its own failure counts
    // only when all entries succeeded.
    if (zipClose(zip, nullptr) != ZIP_OK && ok) {
        *error = "cannot finish " + archive_path;
        ok = false;
    }
    return ok;
}
