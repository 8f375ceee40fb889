// configuration.ini as the server loads it: any file contents through the
// real loader, then every read the server makes of it (common options, the
// server's identity, the pairing key, each client section's display name,
// scaling, frame rate, right-click time and virtual display resolution),
// a client's settings written back, and the saved file loaded once more,
// which must succeed.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/property_tree/ini_parser.hpp>

#include "kova_fuzz_support.h"
#include "kova_logger.h"
#include "kova_server_core_conf_manager.h"

namespace {

std::vector<std::string> section_names() {
    std::lock_guard<std::mutex> lock(g_context.m_config_lock);
    std::vector<std::string> names;
    for (const auto& section : g_context.m_config_tree) names.push_back(section.first);
    return names;
}

void read_client(const std::string& uuid) {
    auto client = std::make_shared<__KOVA_CLIENT_CONTEXT>();
    kova_write_text16(client->m_client_info.client_uuid, KOVA_TEXT16_UNITS(client->m_client_info.client_uuid),
                      CVDebugTraceA2W(uuid.c_str()));
    kova_server_core_config_manager_get_client_info(client);
    int width = 0, height = 0;
    kova_server_core_config_manager_get_virtual_display_resolution(client, &width, &height);
    kova_server_core_config_manager_set_client_info(client);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& folder = kova_fuzz::private_environment(KOVA_DEBUG_LEVEL_CRITICAL);
    {
        std::ofstream file(folder + "/configuration.ini", std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    if (kova_server_core_config_manager_init() != 0) std::abort();
    kova_server_core_config_manager_get_common_options();
    kova_server_core_config_manager_get_common_option_clone_mode_checked();
    kova_server_core_config_manager_get_server_uuid();
    kova_server_core_config_manager_get_key(KOVA_CLIENT_APP_TYPE_SLATEWORK);
    std::vector<std::string> names = section_names();
    if (names.size() > 8) names.resize(8);
    for (const std::string& name : names) read_client(name);
    kova_server_core_config_manager_cleanup();
    // What the server saved, it must be able to read again: a file the INI
    // reader refuses would be emptied at the next start, losing every setting.
    try {
        boost::property_tree::ptree saved;
        boost::property_tree::read_ini(folder + "/configuration.ini", saved);
    } catch (const boost::property_tree::ini_parser_error& e) {
        std::fprintf(stderr, "saved configuration unreadable: %s\n", e.what());
        std::abort();
    }
    return 0;
}
