#include "kova_settings.h"

#include <cerrno>
#include <cstdlib>

namespace kova_settings {
namespace {

std::string text_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return (value && *value) ? std::string(value) : std::string(fallback);
}

// A malformed override is ignored rather than half-applied: the default port
// is the one every peer expects.
uint16_t port_or(const char* name, uint16_t fallback) {
    uint16_t port = 0;
    return parse_port(std::getenv(name), &port) ? port : fallback;
}

}  // namespace

bool parse_port(const char* text, uint16_t* port) {
    if (!text || *text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || value == 0 || value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

std::string data_dir() { return text_or("KOVA_DATA_DIR", "/usr/local/corvane/Slatework"); }
std::string usbmuxd_socket() { return text_or("KOVA_USBMUXD_SOCKET", "/var/run/usbmuxd"); }
uint16_t agent_port() { return port_or("KOVA_AGENT_PORT", 18819); }
uint16_t proc_port() { return port_or("KOVA_PROC_PORT", 18809); }
std::string platform() { return text_or("KOVA_PLATFORM", ""); }
std::string virtual_screens() { return text_or("KOVA_VIRTUAL_SCREENS", ""); }

}  // namespace kova_settings
