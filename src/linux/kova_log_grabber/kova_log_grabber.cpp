#include "kova_log_grabber.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "kova_settings.h"
#include "kova_zip_writer.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr char kSystemLog[] = "/var/log/syslog";
constexpr char kJournalLines[] = "10000";
// The About window waits for the collection: a journal that hangs must not hang it.
constexpr auto kJournalTimeout = std::chrono::seconds(60);
constexpr char kDownloadFolder[] = "download";
constexpr char kPairingKey[] = "slatework_key";

void write_note(const fs::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

// Each collected file is cut to its last bytes beyond this: the newest lines
// of a log are the ones that tell, and a huge file must not fill the desktop.
constexpr off_t kMaxCollectedBytes = 16 * 1024 * 1024;

// Every copy of the configuration (the file itself, its temporary file, a copy
// kept in a sub-folder) holds the pairing key.
bool holds_configuration(const fs::path& path) {
    return path.filename().string().find(".ini") != std::string::npos;
}

// The archive leaves the machine with a support request: the pairing key stays behind.
std::string without_key(const std::string& text) {
    std::istringstream input(text);
    std::string line, masked;
    while (std::getline(input, line)) {
        size_t equals = line.find('=');
        if (equals != std::string::npos && line.find(kPairingKey) < equals) line = line.substr(0, equals + 1) + "***";
        masked += line + '\n';
    }
    return masked;
}

// Copies a regular file (never through a link, never a pipe), at most its
// last kMaxCollectedBytes; `cut` receives how many leading bytes were left out.
bool copy_collected(const fs::path& from, const fs::path& to, bool mask, off_t* cut, std::error_code& ec) {
    int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info = {};
    if (in < 0 || fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        ec.assign(in < 0 ? errno : EINVAL, std::generic_category());
        if (in >= 0) close(in);
        return false;
    }
    *cut = info.st_size > kMaxCollectedBytes ? info.st_size - kMaxCollectedBytes : 0;
    std::string text;
    char buffer[65536];
    ssize_t length = 0;
    if (lseek(in, *cut, SEEK_SET) == *cut)
        while (text.size() < static_cast<size_t>(kMaxCollectedBytes) &&
               (length = read(in, buffer, sizeof(buffer))) > 0)
            text.append(buffer, static_cast<size_t>(length));
    close(in);
    if (length < 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    if (mask) {
        // A cut file may begin inside a line: that part line could be the key's.
        if (*cut > 0) text.erase(0, text.find('\n') == std::string::npos ? text.size() : text.find('\n') + 1);
        text = without_key(text);
    }
    std::ofstream output(to, std::ios::binary | std::ios::trunc);
    output << text;
    if (!output) {
        ec.assign(EIO, std::generic_category());
        return false;
    }
    return true;
}

// Copies what can be read and records a line for every entry that cannot;
// links and special files are not followed.
void copy_tree(const fs::path& from, const fs::path& to, bool top, std::vector<std::string>* errors) {
    std::error_code ec;
    fs::directory_iterator it(from, ec), end;
    if (ec) {
        errors->push_back(from.string() + ": " + ec.message());
        return;
    }
    for (; it != end; it.increment(ec)) {
        const fs::path& source = it->path();
        fs::path target = to / source.filename();
        fs::file_status status = it->symlink_status(ec);
        if (ec) {
            errors->push_back(source.string() + ": " + ec.message());
            continue;
        }
        if (fs::is_directory(status)) {
            if (top && source.filename() == kDownloadFolder) continue;  // installer downloads are not logs
            if (!fs::create_directory(target, ec) && ec) {
                errors->push_back(target.string() + ": " + ec.message());
                continue;
            }
            copy_tree(source, target, false, errors);
        } else if (fs::is_regular_file(status)) {
            off_t cut = 0;
            if (!copy_collected(source, target, holds_configuration(source), &cut, ec))
                errors->push_back(source.string() + ": " + ec.message());
            else if (cut > 0)
                errors->push_back(source.string() + ": " + std::to_string(static_cast<long long>(cut)) +
                                  " leading bytes left out, the last " +
                                  std::to_string(static_cast<long long>(kMaxCollectedBytes)) + " kept");
        }
    }
    if (ec) errors->push_back(from.string() + ": " + ec.message());
}

std::string home_folder() {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    struct passwd* entry = getpwuid(getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "/";
}

// The value of XDG_DESKTOP_DIR in user-dirs.dirs: "$HOME/…" or an absolute path.
std::string xdg_desktop_setting(const std::string& home) {
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    fs::path config = (config_home && *config_home == '/') ? fs::path(config_home) : fs::path(home) / ".config";
    std::ifstream file(config / "user-dirs.dirs");
    std::string line;
    while (std::getline(file, line)) {
        const std::string key = "XDG_DESKTOP_DIR=";
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        std::string value = line.substr(start + key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) return home + value.substr(5);
        return value.rfind('/', 0) == 0 ? value : std::string();
    }
    return std::string();
}

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

bool readable_file(const char* path) {
    std::error_code ec;
    return access(path, R_OK) == 0 && fs::is_regular_file(path, ec);
}

// Runs journalctl with its output going to `output`; ends it at the deadline.
bool run_journal(const fs::path& output) {
    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("journalctl"), const_cast<char*>("--no-pager"), const_cast<char*>("-n"),
                    const_cast<char*>(kJournalLines), nullptr};
    pid_t pid = -1;
    int failed = posix_spawnp(&pid, "journalctl", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out);
    if (failed != 0) return false;
    auto deadline = std::chrono::steady_clock::now() + kJournalTimeout;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::error_code ec;
    return fs::file_size(output, ec) > 0 && !ec;
}

std::string archive_name(std::time_t when, int index) {
    struct tm local = {};
    localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &local);
    return "Slatework_" + std::string(stamp) + (index == 0 ? "" : "_" + std::to_string(index)) + ".zip";
}

// Gives the finished temporary file its name without replacing an archive
// another collection made in the same second.
std::string publish(const fs::path& temporary, const fs::path& folder, std::time_t when) {
    for (int index = 0; index < 1000; ++index) {
        fs::path target = folder / archive_name(when, index);
        if (link(temporary.c_str(), target.c_str()) == 0) {
            unlink(temporary.c_str());
            return target.string();
        }
        if (errno == EEXIST) continue;
        // A file system without hard links: the name is checked, then taken.
        std::error_code ec;
        if (fs::exists(target, ec)) continue;
        if (std::rename(temporary.c_str(), target.c_str()) == 0) return target.string();
        break;
    }
    unlink(temporary.c_str());
    return std::string();
}

}  // namespace

bool get_logs_located_in_usr_local_corvane_Slatework(const std::string& collection_folder) {
    fs::path data = fs::path(kova_settings::data_dir()).lexically_normal();
    std::string shown = data.string();
    if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    std::error_code ec;
    fs::create_directories(collection_folder, ec);
    if (!fs::exists(fs::symlink_status(data, ec)) ) {
        write_note(fs::path(collection_folder) / "message.info.txt", shown + "/ is not exist");
        return false;
    }
    std::vector<std::string> errors;
    if (!fs::is_directory(data, ec))
        errors.push_back(shown + ": " + std::make_error_code(std::errc::not_a_directory).message());
    else
        copy_tree(data, collection_folder, true, &errors);
    if (!errors.empty()) {
        std::string text;
        for (const std::string& error : errors) text += error + "\n";
        write_note(fs::path(collection_folder) / "message.error.txt", text);
    }
    return true;
}

void delete_download_directory(const std::string& working_folder) {
    fs::path download = fs::path(working_folder) / "Slatework" / kDownloadFolder;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(download, ec))) fs::remove_all(download, ec);
}

void copy_system_log(const std::string& collection_folder) {
    fs::path target = fs::path(collection_folder) / "system.log";
    std::error_code ec;
    off_t cut = 0;
    if (readable_file(kSystemLog) && copy_collected(kSystemLog, target, false, &cut, ec)) return;
    if (!run_journal(target)) fs::remove(target, ec);
}

std::string kova_log_grabber_desktop_folder() {
    std::string home = home_folder();
    fs::path setting = xdg_desktop_setting(home);
    // The desktop folder the user's settings name is made when it is missing
    // (as xdg-user-dirs would), so that the archive is where the message says.
    for (const fs::path& folder : {setting, fs::path(home) / "Desktop"}) {
        if (folder.empty()) continue;
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (is_folder(folder)) return folder.string();
    }
    return home;
}

std::string kova_log_grabber_write_archive(const std::string& working_folder, const std::string& desktop_folder,
                                           std::time_t when) {
    std::string pattern = (fs::path(desktop_folder) / ("." + archive_name(when, 0) + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return std::string();
    close(fd);
    fs::path temporary(name.data());
    std::string error;
    if (!kova_zip_folder_contents(working_folder, temporary.string(), &error)) {
        unlink(temporary.c_str());
        return std::string();
    }
    return publish(temporary, desktop_folder, when);
}
