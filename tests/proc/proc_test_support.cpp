/*
 * Builds the two-display list that the proc tests start from, reads display names, and copies the
 * stored list under its lock. The fixture starts the core, takes its proc manager and swaps in a
 * supervisor under which the helper counts as running, is never started, and has this test
 * program's path. The waits poll the manager's state, and the log counter reads this process's log
 * file.
 */
#include "proc_test_support.h"

#include <mutex>

#include <unistd.h>

#include "kova_logger.h"
#include "kova_procfs.h"
#include "server_header.h"

namespace kova_test {

__KOVA_DISPLAY_LIST two_display_list() {
    __KOVA_DISPLAY_LIST list = {};
    list.display_state = 1;
    list.display_info_count = 2;
    const struct {
        const char16_t* name;
        int px, width, height, primary;
    } displays[] = {{u"display_1", 0, 1920, 1080, 1}, {u"display_2", 1920, 1280, 1024, 0}};
    for (size_t i = 0; i < 2; ++i) {
        __KOVA_DISPLAY_INFO info = {};
        std::u16string name = displays[i].name;
        kova_write_text16(info.display_name, KOVA_TEXT16_UNITS(info.display_name), name);
        // The name length is the number of UTF-16 units, 9 for "display_1".
        info.display_name_length = static_cast<uint32_t>(name.size());
        info.px = displays[i].px;
        // The width is copied into aw and sw, and the height into ah and sh, so each display's
        // sizes agree.
        info.width = info.aw = info.sw = displays[i].width;
        info.height = info.ah = info.sh = displays[i].height;
        info.pixelbytes = 4;
        info.primary = displays[i].primary;
        // The display ids are 1 and 2, matching the order of the records.
        info.display_id = static_cast<uint32_t>(i + 1);
        info.backing_scale_factor = 1.0f;
        list.display_info[i] = info;
    }
    return list;
}

std::u16string record_name(const __KOVA_DISPLAY_INFO& info) {
    return kova_read_text16(info.display_name, KOVA_TEXT16_UNITS(info.display_name));
}

__KOVA_DISPLAY_LIST stored_list(const kova_proc_manager_ptr& proc_manager) {
    // The list is copied while the lock is held, so the caller never sees a list that is only half
    // written.
    std::lock_guard<std::mutex> lock(proc_manager->m_display_list_lock);
    return proc_manager->m_display_list;
}

void proc_fixture::SetUp() {
    core_fixture::SetUp();
    m_manager = g_context.m_proc_manager;
    ASSERT_TRUE(m_manager);
    // The stand-in helper runs inside this test program.
    m_manager->m_supervisor = {[] { return true; }, [] { return false; }, [] {}, kova_procfs_exe_path(getpid())};
}

void proc_fixture::TearDown() {
    core_fixture::TearDown();
    m_manager.reset();
}

bool proc_fixture::wait_stored_count(int count, std::chrono::milliseconds timeout) {
    return wait_until(
        [&] {
            // All three must hold at once: connected, list received, and the stored count equal to
            // `count`.
            return m_manager->m_proc_state == KOVA_PROC_STATE_CONNECTED && m_manager->m_display_list_received &&
                   stored_list(m_manager).display_info_count == count;
        },
        timeout);
}

size_t proc_fixture::lines_with(const std::string& first, const std::string& second) const {
    size_t count = 0;
    // Reads the log file "<process name>-0.log" in the test directory and counts the lines that
    // contain both texts.
    for (const std::string& line : read_lines(m_dir.file(kova_logger_process_name() + "-0.log")))
        if (line.find(first) != std::string::npos && line.find(second) != std::string::npos) ++count;
    return count;
}

}  // namespace kova_test
