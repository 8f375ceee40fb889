#include "kova_server_core_conf_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "kova_logger.h"
#include "kova_server_core_capture.h"
#include "kova_settings.h"
#include "kova_trusted_file.h"

namespace pt = boost::property_tree;

namespace {

constexpr char kCommon[] = "common";
constexpr char kCloneModeChecked[] = "clone_mode_checked";
constexpr char kServerUuid[] = "server_uuid";
constexpr char kSlateworkKey[] = "slatework_key";
constexpr char kDisplayName[] = "client_current_display_name";
constexpr char kDisplayScaling[] = "display_scaling";
constexpr char kFrameRate[] = "frame_rate";
constexpr char kRightClickDetectTime[] = "right_click_detect_time";
constexpr char kLastUsedResolution[] = "last_used_resolution";
// Each new device app installation adds a section: the file keeps the most
// recently used ones only, so that it cannot grow without end.
constexpr size_t kMaxClientSections = 64;
// Far above what 64 sections take; a larger file is not ours to load whole.
constexpr off_t kMaxConfigBytes = 256 * 1024;

using lock_guard = std::lock_guard<std::mutex>;

// '/' separates the two levels, so a '.' in a section name stays a character
// of the name rather than a deeper level.
pt::ptree::path_type key_path(const std::string& section, const char* key) {
    return pt::ptree::path_type(section + "/" + key, '/');
}

// The file holds the pairing key, so it is never readable by other users. A
// link is never followed: where the folder is writable by others, a link
// there must not make this process (perhaps root) write the file it names.
int open_private(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) fchmod(fd, 0600);
    return fd;
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written < 0) return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

// Writes a temporary file and renames it over the old one, so a crash during
// a save never leaves a half-written file (and a lost pairing key) behind.
bool replace_file(const std::string& path, const std::string& text, std::string* error) {
    std::string temporary = path + ".tmp";
    // A stale temporary (or a link put there) goes first; the new one must be
    // a file this call creates, never one someone else prepared.
    unlink(temporary.c_str());
    int fd = open_private(temporary, O_WRONLY | O_CREAT | O_EXCL);
    bool ok = fd >= 0 && write_all(fd, text) && fsync(fd) == 0;
    int saved_errno = errno;
    if (fd >= 0) close(fd);
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        saved_errno = errno;
    }
    if (!ok) {
        *error = std::strerror(saved_errno);
        unlink(temporary.c_str());
    }
    return ok;
}

bool save_locked() {
    if (g_context.m_config_path.empty()) return false;
    std::ostringstream text;
    std::string error;
    try {
        pt::write_ini(text, g_context.m_config_tree);
    } catch (const pt::ini_parser_error& e) {
        error = e.what();
    }
    if (error.empty() && replace_file(g_context.m_config_path, text.str(), &error)) return true;
    KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "failed to write configuration file. ec: %s",
             error.c_str());
    return false;
}

// Why a configuration file is not read at all (never its contents, which
// may belong to another file), or empty when it may be.
std::string refusal(const struct stat& info) {
    if (!S_ISREG(info.st_mode)) return "is not a regular file";
    if (!kova_trusted_uid(static_cast<long>(info.st_uid)))
        return "belongs to uid " + std::to_string(info.st_uid);
    if (info.st_nlink > 1) return "has " + std::to_string(info.st_nlink) + " names (a link to another file)";
    return std::string();
}

enum class read_outcome { ok, unreadable, refused, too_large };

// Reads the configuration file without following a link; `text` gets at most kMaxConfigBytes.
read_outcome read_config(const std::string& path, std::string* text, std::string* why) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        bool link = errno == ELOOP;
        *why = link ? "is a symbolic link" : std::strerror(errno);
        return link ? read_outcome::refused : read_outcome::unreadable;
    }
    struct stat info = {};
    *why = fstat(fd, &info) != 0 ? std::string("cannot be examined") : refusal(info);
    if (!why->empty()) {
        close(fd);
        return read_outcome::refused;
    }
    if (info.st_size > kMaxConfigBytes) {
        *why = std::to_string(static_cast<long long>(info.st_size)) + " bytes, more than " +
               std::to_string(static_cast<long long>(kMaxConfigBytes));
        close(fd);
        return read_outcome::too_large;
    }
    char buffer[16384];
    ssize_t length;
    while (text->size() <= static_cast<size_t>(kMaxConfigBytes) && (length = read(fd, buffer, sizeof(buffer))) > 0)
        text->append(buffer, static_cast<size_t>(length));
    close(fd);
    if (text->size() > static_cast<size_t>(kMaxConfigBytes)) {
        *why = "more than " + std::to_string(static_cast<long long>(kMaxConfigBytes)) + " bytes";
        return read_outcome::too_large;
    }
    return read_outcome::ok;
}

// The contents of a broken file go to the log for diagnosis, but the pairing
// key in it does not.
std::string without_key(const std::string& contents) {
    std::istringstream lines(contents);
    std::string line, result;
    while (std::getline(lines, line)) {
        size_t equals = line.find('=');
        if (equals != std::string::npos && line.find(kSlateworkKey) < equals) line = line.substr(0, equals + 1) + "***";
        result += line + "\n";
    }
    return result;
}

// Empties the file by putting a new empty one in its place (never by writing
// through whatever the name holds).
bool reinit_file(const std::string& path, const char* reason) {
    KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL,
             "failed to read configuration file. ec: %s. try reinit .ini", reason);
    std::string error;
    if (!replace_file(path, std::string(), &error)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "failed to reinit .ini");
        return false;
    }
    return true;
}

void ensure_common_options_locked() {
    pt::ptree& tree = g_context.m_config_tree;
    if (!tree.get_child_optional(key_path(kCommon, kCloneModeChecked))) tree.put(key_path(kCommon, kCloneModeChecked), 0);
    save_locked();
}

// Reads an integer value; a present but unreadable one is logged and ignored.
template <typename T>
std::optional<T> get_number(const std::string& section, const char* key) {
    auto child = g_context.m_config_tree.get_child_optional(key_path(section, key));
    if (!child) return std::nullopt;
    auto value = child->get_value_optional<T>();
    if (!value) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "[%s] %s=%s is not a valid number, ignored",
                 section.c_str(), key, child->data().c_str());
        return std::nullopt;
    }
    return *value;
}

// A client's section is named by its uuid. The uuid comes from the device,
// so only names that the INI format can hold as one section line are taken:
// anything else could rewrite other sections of the file.
bool client_section(const __KOVA_CLIENT_CONTEXT& client, std::string* section) {
    std::string name = CVDebugTraceW2A(
        kova_read_text16(client.m_client_info.client_uuid, KOVA_TEXT16_UNITS(client.m_client_info.client_uuid)).c_str());
    bool valid = !name.empty();
    for (unsigned char c : name)
        if (c <= 0x20 || c >= 0x7F || c == '[' || c == ']' || c == '=' || c == '/' || c == ';' || c == '#') valid = false;
    if (!valid) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "client uuid \"%s\" cannot name a section, refused",
                 name.c_str());
        return false;
    }
    *section = name;
    return true;
}

// Moves a client's section to the end of the file, which keeps the sections
// in the order they were last used, the least recently used first.
void touch_client_section_locked(const std::string& section) {
    pt::ptree& tree = g_context.m_config_tree;
    auto found = tree.find(section);
    if (found == tree.not_found()) return;
    pt::ptree moved = std::move(found->second);
    tree.erase(tree.to_iterator(found));
    tree.push_back(pt::ptree::value_type(section, std::move(moved)));
}

// Drops the least recently used client sections beyond the limit; each is
// logged, or (for a file that arrives with many) only how many went.
void trim_client_sections_locked(bool log_each = true) {
    pt::ptree& tree = g_context.m_config_tree;
    size_t clients = 0, dropped = 0;
    for (const auto& entry : tree) clients += entry.first != kCommon ? 1 : 0;
    for (auto entry = tree.begin(); clients > kMaxClientSections && entry != tree.end();) {
        if (entry->first == kCommon) {
            ++entry;
            continue;
        }
        if (log_each)
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL,
                     "client section %s dropped: least recently used of more than %zu", entry->first.c_str(),
                     kMaxClientSections);
        entry = tree.erase(entry);
        --clients;
        ++dropped;
    }
    if (!log_each && dropped)
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL,
                 "%zu client sections dropped at load: the file keeps the %zu most recently used", dropped,
                 kMaxClientSections);
}

// A client's settings were stored: its section is the most recent, and the
// oldest ones beyond the limit go.
void client_section_stored_locked(const std::string& section) {
    touch_client_section_locked(section);
    trim_client_sections_locked();
}

// Widens byte by byte, cut so that the name keeps its terminator.
void copy_display_name(const std::string& name, char16_t (&target)[KOVA_DISPLAY_NAME_UNITS]) {
    std::fill(std::begin(target), std::end(target), u'\0');
    size_t count = std::min(name.size(), KOVA_DISPLAY_NAME_UNITS - 1);
    for (size_t i = 0; i < count; ++i) target[i] = static_cast<unsigned char>(name[i]);
}

bool has_control_characters(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

void load_frame_rate(const std::string& section, __KOVA_CLIENT_CONTEXT& client) {
    auto frame_rate = get_number<long>(section, kFrameRate);
    // The capture pacing needs at least 3 frames a second (its repeat period is rate / 3).
    if (frame_rate && (*frame_rate < KOVA_FRAME_RATE_MIN || *frame_rate > KOVA_FRAME_RATE_MAX)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "frame_rate: %ld out of range, keeping %u",
                 *frame_rate, client.m_frame_rate);
    } else if (frame_rate) {
        client.m_frame_rate = static_cast<uint16_t>(*frame_rate);
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "frame_rate: %d", client.m_frame_rate);
    }
    client.m_frame_interval_ms = 1000 / client.m_frame_rate;
    client.m_frame_interval_us = (1000 / client.m_frame_rate) * 1000;
}

}  // namespace

std::string kova_server_core_config_manager_get_config_path() {
    std::string folder = kova_settings::data_dir();
    std::string error;
    if (!kova_create_private_folder(folder, &error))
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "createDirectoryAtPath error, NSError: %s",
                 error.c_str());
    return folder + "/configuration.ini";
}

int kova_server_core_config_manager_init() {
    std::string path = kova_server_core_config_manager_get_config_path();
    lock_guard lock(g_context.m_config_lock);
    g_context.m_config_path = path;
    g_context.m_config_tree.clear();
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        int fd = open_private(path, O_WRONLY | O_CREAT | O_EXCL);
        if (fd >= 0) close(fd);
    }
    std::string text, why;
    read_outcome outcome = read_config(path, &text, &why);
    if (outcome == read_outcome::refused) {
        // Nothing can be read from or saved to it; the server still runs,
        // with the defaults, and says so once (without its contents).
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
                 "configuration path %s %s: running with defaults, settings are not saved", path.c_str(),
                 why.c_str());
        g_context.m_config_path.clear();
        ensure_common_options_locked();
        return 0;
    }
    if (outcome == read_outcome::unreadable || outcome == read_outcome::too_large) {
        if (!reinit_file(path, (outcome == read_outcome::too_large ? "file of " + why : why).c_str())) return -1;
        ensure_common_options_locked();
        return 0;
    }
    try {
        std::istringstream stream(text);
        pt::read_ini(stream, g_context.m_config_tree);
    } catch (const pt::ini_parser_error& e) {
        g_context.m_config_tree.clear();
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, ".ini contents ==>\n%s", without_key(text).c_str());
        if (!reinit_file(path, e.what())) return -1;
    }
    trim_client_sections_locked(false);
    ensure_common_options_locked();
    return 0;
}

int kova_server_core_config_manager_cleanup() {
    lock_guard lock(g_context.m_config_lock);
    if (!g_context.m_config_path.empty()) save_locked();
    return 0;
}

bool kova_server_core_config_save() {
    lock_guard lock(g_context.m_config_lock);
    return save_locked();
}

void kova_server_core_config_manager_get_common_options() {
    lock_guard lock(g_context.m_config_lock);
    ensure_common_options_locked();
}

int kova_server_core_config_manager_get_common_option_clone_mode_checked() {
    lock_guard lock(g_context.m_config_lock);
    return get_number<int>(kCommon, kCloneModeChecked).value_or(0);
}

bool kova_server_core_config_manager_set_common_option_clone_mode_checked(int value) {
    lock_guard lock(g_context.m_config_lock);
    g_context.m_config_tree.put(key_path(kCommon, kCloneModeChecked), value);
    return save_locked();
}

std::u16string kova_server_core_config_manager_get_server_uuid() {
    lock_guard lock(g_context.m_config_lock);
    auto stored = g_context.m_config_tree.get_optional<std::string>(key_path(kCommon, kServerUuid));
    if (stored && !stored->empty()) return CVDebugTraceA2W(stored->c_str());
    boost::uuids::random_generator generator;  // reads the system's random source
    std::string uuid = boost::uuids::to_string(generator());
    g_context.m_config_tree.put(key_path(kCommon, kServerUuid), uuid);
    save_locked();
    return CVDebugTraceA2W(uuid.c_str());
}

uint32_t kova_server_core_config_manager_get_key(__KOVA_CLIENT_APP_TYPE) {
    lock_guard lock(g_context.m_config_lock);
    if (!g_context.m_config_tree.get_child_optional(key_path(kCommon, kSlateworkKey))) {
        g_context.m_config_tree.put(key_path(kCommon, kSlateworkKey), 0u);
        return 0;
    }
    return get_number<uint32_t>(kCommon, kSlateworkKey).value_or(0);
}

bool kova_server_core_config_manager_set_key(__KOVA_CLIENT_APP_TYPE, uint32_t key) {
    lock_guard lock(g_context.m_config_lock);
    g_context.m_config_tree.put(key_path(kCommon, kSlateworkKey), key);
    return save_locked();
}

bool kova_server_core_config_manager_get_client_info(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client) {
    std::string section;
    if (!client || !client_section(*client, &section)) return false;
    lock_guard lock(g_context.m_config_lock);
    pt::ptree& tree = g_context.m_config_tree;
    touch_client_section_locked(section);
    bool found = false;
    auto name = tree.get_optional<std::string>(key_path(section, kDisplayName));
    if (name && !name->empty()) {
        copy_display_name(*name, client->m_display_name);
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "client_current_display_name: %s", name->c_str());
        found = true;
    }
    if (auto scaling = get_number<int16_t>(section, kDisplayScaling)) {
        client->display_scaling = *scaling;
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "display_scaling: %d", client->display_scaling);
    }
    load_frame_rate(section, *client);
    if (auto detect_time = get_number<uint32_t>(section, kRightClickDetectTime)) {
        client->right_click_detect_time = *detect_time;
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "right_click_detect_time: %d",
                 static_cast<int>(client->right_click_detect_time));
    }
    return found;
}

bool kova_server_core_config_manager_set_client_info(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client) {
    std::string section;
    if (!client || !client_section(*client, &section)) return false;
    std::string name = CVDebugTraceW2A(client->m_display_name, KOVA_DISPLAY_NAME_UNITS);
    if (has_control_characters(name)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL,
                 "display name with control characters cannot be stored, refused");
        return false;
    }
    lock_guard lock(g_context.m_config_lock);
    pt::ptree& tree = g_context.m_config_tree;
    tree.put(key_path(section, kDisplayName), name);
    tree.put(key_path(section, kDisplayScaling), client->display_scaling);
    tree.put(key_path(section, kFrameRate), client->m_frame_rate);
    client_section_stored_locked(section);
    return save_locked();
}

bool kova_server_core_config_manager_get_virtual_display_resolution(
    const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, int* width, int* height) {
    std::string section;
    if (!client || !client_section(*client, &section)) return false;
    lock_guard lock(g_context.m_config_lock);
    auto text = g_context.m_config_tree.get_optional<std::string>(key_path(section, kLastUsedResolution));
    return text && std::sscanf(text->c_str(), "%dx%d", width, height) == 2;
}

bool kova_server_core_config_manager_set_virtual_display_resolution(
    const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, int width, int height) {
    std::string section;
    if (!client || !client_section(*client, &section)) return false;
    char text[32];
    std::snprintf(text, sizeof(text), "%dx%d", width, height);
    lock_guard lock(g_context.m_config_lock);
    g_context.m_config_tree.put(key_path(section, kLastUsedResolution), std::string(text));
    client_section_stored_locked(section);
    return save_locked();
}
