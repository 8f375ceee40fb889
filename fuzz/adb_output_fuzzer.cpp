// The output of `adb devices` and `adb forward --list` as the server reads
// it: any text through the real parsers (with the invariants the parser
// tests check), then the enumeration's reaction to the devices found (each
// listed as a client, then removed again when the next listing is empty). A
// client's serial must read back as listed.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "adb_output_invariants.h"
#include "kova_fuzz_core.h"
#include "kova_server_core_adb.h"
#include "kova_server_core_connection_mgr.h"

namespace {

std::vector<std::string> listed_serials(const std::shared_ptr<__CONNECTION_MANAGER>& manager) {
    std::vector<std::string> serials;
    for (const kova_client_ptr& client : manager->m_clients.snapshot())
        if (client->m_client_type == KOVA_CLIENT_TYPE_ADB) serials.push_back(kova_client_serial(*client));
    return serials;
}

void enumerate(const std::shared_ptr<__CONNECTION_MANAGER>& manager, const std::vector<std::string>& current) {
    std::vector<std::string> added, removed;
    kova_server_core_adb_detect_device_change(manager, current, &added, &removed);
    for (const std::string& serial : removed) kova_server_core_adb_remove_device(serial);
    for (const std::string& serial : added) kova_server_core_adb_add_device(serial);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kova_fuzz::start_core(false);
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!kova_adb_output_invariants_hold(text)) std::abort();

    std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager;
    const std::vector<std::string> serials = kova_server_core_adb_parse_device_list(text);
    enumerate(manager, serials);
    for (const std::string& serial : listed_serials(manager))
        if (std::find(serials.begin(), serials.end(), serial) == serials.end()) std::abort();
    enumerate(manager, {});
    if (!listed_serials(manager).empty()) std::abort();
    int peers[2] = {-1, -1};
    kova_fuzz::remove_clients(peers);
    return 0;
}
