// Display lists and a running core with a stand-in helper, shared by the proc
// manager's tests.
#pragma once

#include <string>

#include "core_fixture.h"
#include "fake_helper.h"
#include "kova_server_core_proc_display.h"

namespace kova_test {

// Two displays side by side: "display_1" 1920x1080 (primary) and "display_2" 1280x1024.
__KOVA_DISPLAY_LIST two_display_list();
std::u16string record_name(const __KOVA_DISPLAY_INFO& info);
// The proc manager's stored display list.
__KOVA_DISPLAY_LIST stored_list(const kova_proc_manager_ptr& proc_manager);

// The core's managers with the supervision aimed at a fake helper on a port of
// its own: the helper counts as running and is never started.
class proc_fixture : public core_fixture {
protected:
    void SetUp() override;
    void TearDown() override;

    void start_supervision() { kova_server_core_proc_manager_start_service_proc(m_manager); }
    // Connected with `count` displays stored.
    bool wait_stored_count(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool wait_connected_with_list() { return wait_stored_count(m_helper_list.display_info_count); }
    // Lines of this process's log that hold both texts.
    size_t lines_with(const std::string& first, const std::string& second) const;
    // Finished display-changed reactions (interrupted or not).
    size_t reactions_ended() const { return lines_with("process_display_changed_thread:", "] <=="); }

    __KOVA_DISPLAY_LIST m_helper_list = two_display_list();
    fake_helper m_helper{m_helper_list};
    scoped_env m_port{"KOVA_PROC_PORT", std::to_string(m_helper.port())};
    kova_proc_manager_ptr m_manager;
};

}  // namespace kova_test
