// The agent channel at the agent's end: any stream from the server
// (connect-status and display-changed notifications, responses to the
// agent's requests, messages of any id, type and length) through the real
// read loop's handlers, as on the connector's network thread. What reaches
// the agent application must be the fixed-size record it reads.
#include <cstdlib>

#include "kova_fuzz_support.h"
#include "kova_logger.h"
#include "kova_server_agent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kova_fuzz::private_environment(KOVA_DEBUG_LEVEL_CRITICAL);
    kova_notification_center center;
    center.add_observer(KOVA_AGENT_CONNECT_STATUS_NOTIFICATION, [](const std::string&, const std::vector<uint8_t>& bytes) {
        if (bytes.size() != sizeof(__KOVA_NOTI_AGENT_CONNECT_STATUS)) std::abort();
    });
    center.add_observer(KOVA_AGENT_DISPLAY_CHANGED_NOTIFICATION, [](const std::string&, const std::vector<uint8_t>& bytes) {
        if (bytes.size() != sizeof(__KOVA_DISPLAY_LIST)) std::abort();
    });
    auto connector = std::make_shared<SERVER_CONNECTOR>();
    connector->m_notification_center = &center;
    size_t responses = 0;
    connector->m_response_observer = [&](const __KOVA_MESSAGE_RESP_HEADER& header, const uint8_t* body) {
        // The command-line agent reads the body the header announces.
        volatile uint8_t sum = 0;
        for (uint32_t i = 0; i < header.message_length; ++i) sum = uint8_t(sum + body[i]);
        ++responses;
    };
    kova_fuzz::read_stream(data, size, connector->m_receive_buffer->capacity(),
                           kova_server_agent_reader_handlers(connector));
    return 0;
}
