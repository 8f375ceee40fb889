/*
 * Creates a connector that posts to the given notification center and starts its connect thread.
 * On success it queues the protocol header read before sending the agent start notification, whose
 * failure is only logged. Any start result other than OK stops the thread and gives null, and
 * refusal is filled only for a foreign server and a non-null pointer.
 */
#include "kova_agent_connect.h"

#include "kova_logger.h"

kova_server_connector_ptr kova_agent_connect_to_server_core(kova_notification_center* center, std::string* refusal) {
    auto connector = std::make_shared<SERVER_CONNECTOR>();
    connector->m_notification_center = center;
    int result = kova_server_agent_start_connect_thread(connector);
    if (result == KOVA_AGENT_RESULT_FOREIGN_SERVER && refusal)
        *refusal = kova_server_agent_foreign_holder_text(connector->m_port, connector->m_foreign_holder);
    if (result != KOVA_AGENT_RESULT_OK) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_CRITICAL, KOVA_DEBUG_AREA_GENERAL, "failed to start connect thread");
        kova_server_agent_stop_connect_thread(connector);
        return nullptr;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_GENERAL, "kova_server_agent_start_connect_thread ok");
    kova_server_agent_async_read_protocol_header(connector);
    if (kova_server_agent_send_agent_start_notification(connector) != KOVA_AGENT_RESULT_OK)
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "failed to send start notification");
    KOVA_LOG(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_GENERAL, "kova_server_agent_send_agent_start_notification ok");
    return connector;
}
