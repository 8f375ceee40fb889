// The device app's two ports as the server reads them: any stream on the
// control port (requests, notifications, responses of every id) or on the
// data port (pen, touch and keyboard records), dispatched by the real
// handlers on the connection manager's event thread, for a client that has
// just connected or has completed its connection. The stream's end runs the
// port's real error handling.
#include "kova_fuzz_core.h"
#include "kova_fuzz_support.h"
#include "kova_server_core_connection_mgr.h"

namespace {

enum : uint8_t {
    KOVA_FUZZ_DATA_PORT = 0x01,       // the stream arrives on the data port
    KOVA_FUZZ_COMPLETED = 0x02,       // the client is in state 4 with its app type known
    KOVA_FUZZ_DISPLAY_CHOSEN = 0x04,  // the client streams DISPLAY2
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kova_fuzz::start_core(false);
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    ++data;
    --size;

    std::shared_ptr<__CONNECTION_MANAGER> manager = g_context.m_connection_manager;
    int peers[2] = {-1, -1};
    kova_client_ptr client =
        kova_fuzz::add_client(flags & KOVA_FUZZ_COMPLETED, flags & KOVA_FUZZ_DISPLAY_CHOSEN, peers);
    const bool data_port = flags & KOVA_FUZZ_DATA_PORT;
    kova_message_reader_handlers handlers =
        data_port ? kova_server_core_client_data_reader_handlers(client, KOVA_CLIENT_TARGET_TYPE_USB)
                  : kova_server_core_client_control_reader_handlers(client, KOVA_CLIENT_TARGET_TYPE_USB);
    const size_t capacity = (data_port ? client->m_target.m_data_buffer : client->m_target.m_control_buffer)->capacity();
    kova_fuzz::run_on(manager->m_event_loop.m_io_context,
                      [&] { kova_fuzz::read_stream(data, size, capacity, std::move(handlers)); });
    kova_fuzz::remove_clients(peers);
    return 0;
}
