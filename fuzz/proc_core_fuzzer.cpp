// The proc channel at the core's end: any stream from the display helper
// (responses to two waiting requests, display-changed lists, power, session
// and USB notifications, messages of any id, type and length) through the
// real reader handlers on the proc manager's io thread. A response handed to
// a waiting request must be whole: its size is its header's length.
#include <cstdlib>

#include "kova_fuzz_core.h"
#include "kova_fuzz_support.h"
#include "kova_server_core_proc_manager.h"

namespace {

kova_proc_observer_ptr waiting_request(uint16_t id, uint32_t seqnum, size_t body_length) {
    auto observer = std::make_shared<__KOVA_MESSAGE_REQUEST_OBSERVER>();
    observer->m_request = std::make_unique<kova_message>(body_length);
    kova_server_core_set_request_message_header(observer->m_request->header(), id, uint32_t(body_length));
    observer->m_request->header()->message_seqnum = seqnum;
    return observer;
}

void check_response(const kova_proc_observer_ptr& observer) {
    std::lock_guard<std::mutex> lock(observer->m_lock);
    if (!observer->m_responded || !observer->m_response) return;
    kova_message& response = *observer->m_response;
    if (response.size < KOVA_MESSAGE_HEADER_SIZE ||
        response.size != KOVA_MESSAGE_HEADER_SIZE + response.resp_header()->message_length)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kova_fuzz::start_core(false);
    std::shared_ptr<__PROC_MANAGER> proc_manager = g_context.m_proc_manager;
    const kova_proc_observer_ptr observers[] = {
        waiting_request(KOVA_MESSAGE_ID_PROC_GET_DISPLAY_INFO, 1, sizeof(__KOVA_REQ_DISPLAY_NAME)),
        waiting_request(KOVA_MESSAGE_ID_PROC_GET_DISPLAY_LIST, 2, 0),
    };
    for (const kova_proc_observer_ptr& observer : observers)
        kova_server_core_proc_manager_add_observer(proc_manager, observer);

    const uint32_t connection_id = proc_manager->m_proc_context.m_connection_id;
    kova_fuzz::run_on(proc_manager->m_event_loop.m_io_context, [&] {
        kova_fuzz::read_stream(data, size, proc_manager->m_proc_context.m_read_buffer->capacity(),
                               kova_server_core_proc_manager_reader_handlers(proc_manager, connection_id));
    });

    for (const kova_proc_observer_ptr& observer : observers) {
        check_response(observer);
        kova_server_core_proc_manager_remove_observer(proc_manager, observer);
    }
    return 0;
}
