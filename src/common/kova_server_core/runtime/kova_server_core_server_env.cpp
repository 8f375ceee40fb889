/*
 * Gathers facts about the running host (kernel release, locale, CPU model, machine model, physical
 * memory) and writes them into the fixed-width UTF-16 environment record sent to a device.
 * kova_server_env_read_facts reads the system, and kova_server_env_build formats each fact and
 * writes it with its length field. The Linux entry point chains the two. Keeping reading apart
 * from formatting lets the build step run on facts chosen by the caller.
 */
#include "kova_server_core_server_env.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "kova_logger.h"

namespace {

// Each byte becomes one unit, cut to the field; the length follows the text.
// Byte copies: the record's fields sit at unaligned offsets.
void put_text(void* field, size_t units, void* length_field, const std::string& text) {
    // Each char goes through char16_t sign-extended, so byte 0xC3 first becomes 0xFFC3; the next
    // line masks it back to 0xC3. Multi-byte UTF-8 is not decoded: each byte is one unit.
    std::u16string wide(text.begin(), text.end());
    for (char16_t& unit : wide) unit = static_cast<unsigned char>(unit);
    kova_write_text16(field, units, wide);
    // The stored length counts units up to the field's capacity, so a 40-byte name in a 32-unit
    // field records 32.
    uint32_t length = static_cast<uint32_t>(std::min(wide.size(), units));
    std::memcpy(length_field, &length, sizeof(length));
}

std::string first_line(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    // A missing or unreadable file gives an empty string.
    std::getline(file, line);
    return line;
}

std::string cpu_model_name() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        // Only the first "model name" line is used, i.e. the first processor listed; the text
        // after the colon and any blanks is returned.
        if (line.compare(0, 10, "model name") != 0) continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t start = line.find_first_not_of(" \t", colon + 1);
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    return std::string();
}

// The language the user's locale names, by the usual precedence.
std::string user_locale() {
    // LC_ALL wins over LC_MESSAGES, which wins over LANG; empty values are skipped. No match gives
    // an empty string, which the language step maps to en-US.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    return std::string();
}

std::string os_text(const std::string& release) {
    long major = 0, minor = 0, patch = 0;
    // sscanf stops at the first part that does not match: "6.1.0-18-amd64" gives "Linux 6.1.0".
    // Parts it never reads stay 0, so an empty release gives "Linux 0.0.0".
    std::sscanf(release.c_str(), "%ld.%ld.%ld", &major, &minor, &patch);
    char text[64];
    std::snprintf(text, sizeof(text), "Linux %ld.%ld.%ld", major, minor, patch);
    return text;
}

}  // namespace

kova_server_env_facts kova_server_env_read_facts() {
    kova_server_env_facts facts;
    struct utsname names;
    // If uname fails, the release stays empty.
    if (uname(&names) == 0) facts.kernel_release = names.release;
    facts.locale = user_locale();
    facts.cpu_name = cpu_model_name();
    facts.model_name = first_line("/sys/devices/virtual/dmi/id/product_name");
    // sysconf returns -1 on failure, so memory_bytes stays 0 unless both values are positive.
    long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) facts.memory_bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
    return facts;
}

std::string kova_server_env_version_text(const std::string& product_version) {
    std::string version = product_version;
    if (std::count(version.begin(), version.end(), ',') >= 3) version.resize(version.rfind(','));
    std::replace(version.begin(), version.end(), ',', '.');
    return "V" + version + "R";
}

std::string kova_server_env_language(const std::string& locale) {
    // The codeset and modifier are cut off: "de_DE@euro" gives "de_DE", and "C.UTF-8" gives "C",
    // which becomes en-US.
    std::string language = locale.substr(0, locale.find_first_of(".@"));
    if (language.empty() || language == "C" || language == "POSIX") return "en-US";
    std::replace(language.begin(), language.end(), '_', '-');
    return language;
}

void kova_server_env_build(const kova_server_env_facts& facts, __KOVA_SERVER_ENV_INFO* record) {
    *record = {};
    put_text(record->os, KOVA_TEXT16_UNITS(record->os), &record->os_length, os_text(facts.kernel_release));
    put_text(record->language, KOVA_TEXT16_UNITS(record->language), &record->language_length, kova_server_env_language(facts.locale));
    put_text(record->version, KOVA_TEXT16_UNITS(record->version), &record->version_length, kova_server_env_version_text(KOVA_PRODUCT_VERSION));
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "model_name: %s", facts.model_name.c_str());
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "cpu_name: %s", facts.cpu_name.c_str());
    put_text(record->cpu, KOVA_TEXT16_UNITS(record->cpu), &record->cpu_length, facts.cpu_name);
    char memory[32];
    // The shift rounds down to whole GiB: 16.5 GiB reads "16 GB", and under 1 GiB reads "0 GB".
    std::snprintf(memory, sizeof(memory), "%u GB", static_cast<unsigned>(facts.memory_bytes >> 30));
    put_text(record->memory, KOVA_TEXT16_UNITS(record->memory), &record->memory_length, memory);
    record->platform = KOVA_SERVER_PLATFORM_LINUX;
}

void kova_server_core_connection_manager_build_server_env_info_linux(__KOVA_SERVER_ENV_INFO* record) {
    kova_server_env_build(kova_server_env_read_facts(), record);
}
