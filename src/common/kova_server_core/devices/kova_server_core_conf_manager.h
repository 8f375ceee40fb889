// The configuration store: configuration.ini in the data folder, held in
// memory as a property tree and written back in full after every change.
// Every function takes the store's one lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server_header.h"

// Full path of configuration.ini; creates its folder first.
std::string kova_server_core_config_manager_get_config_path();
// Reads the file (an unreadable one is emptied and rebuilt); -1 when the file
// can neither be read nor recreated.
int kova_server_core_config_manager_init();
// Saves the tree once more when a path is known.
int kova_server_core_config_manager_cleanup();
// Writes the whole tree; false (and logged) when the file could not be written.
bool kova_server_core_config_save();

void kova_server_core_config_manager_get_common_options();
int kova_server_core_config_manager_get_common_option_clone_mode_checked();
bool kova_server_core_config_manager_set_common_option_clone_mode_checked(int value);

// This installation's identity, created and saved on first request.
std::u16string kova_server_core_config_manager_get_server_uuid();

// One pairing key serves every application type.
uint32_t kova_server_core_config_manager_get_key(__KOVA_CLIENT_APP_TYPE app_type);
bool kova_server_core_config_manager_set_key(__KOVA_CLIENT_APP_TYPE app_type, uint32_t key);

// Loads the client's stored display name, scaling, frame rate and right-click
// time into its context; true when a non-empty display name was stored.
bool kova_server_core_config_manager_get_client_info(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client);
// Stores the client's display name, scaling and frame rate, then saves.
bool kova_server_core_config_manager_set_client_info(const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client);

bool kova_server_core_config_manager_get_virtual_display_resolution(
    const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, int* width, int* height);
bool kova_server_core_config_manager_set_virtual_display_resolution(
    const std::shared_ptr<__KOVA_CLIENT_CONTEXT>& client, int width, int height);
