// The agent channel at the server's end: any stream from an agent (agent
// start and exit, set-display, set-scaling, set-frame-rate, client-info
// requests, messages of any id, type and length) through the real dispatch
// on the agent manager's event thread, with a connected tablet listed.
// The connection's end is not part of it: closing a connection that was
// never accepted would only start one more accept.
#include "kova_fuzz_core.h"
#include "kova_fuzz_support.h"
#include "kova_server_core_agent_manager.h"
#include "kova_server_core_connection_mgr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kova_fuzz::start_core(true);
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    ++data;
    --size;

    std::shared_ptr<__AGENT_MANAGER> manager = g_context.m_agent_manager;
    // The multiplexer counts as running: an agent start then connects the
    // waiting devices at once instead of waiting a second for it.
    g_context.m_connection_manager->m_state = KOVA_CONNMGR_STATE_LISTENING;
    int peers[2] = {-1, -1};
    kova_fuzz::add_client(flags & 0x01, flags & 0x02, peers);
    kova_message_reader_handlers handlers = kova_server_core_agent_reader_handlers(manager);
    handlers.on_error = nullptr;
    kova_fuzz::run_on(manager->m_event_loop.m_io_context, [&] {
        kova_fuzz::read_stream(data, size, manager->m_receive_buffer->capacity(), std::move(handlers));
    });
    kova_fuzz::remove_clients(peers);
    // An agent exit in the stream leaves the agent OFFLINE; the next input starts afresh.
    kova_server_core_agent_manager_set_agent_state(KOVA_AGENT_STATE_NONE);
    return 0;
}
