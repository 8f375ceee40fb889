// Reaching the server core from the tray: the connector started, its read
// loop running and the agent announced.
#pragma once

#include <string>

#include "kova_server_agent.h"

// Creates the connector (posting to `center`) and connects: the connector, or
// null when the server could not be reached ("failed to start connect thread").
// `refusal` (optional) receives the reason when another user's process holds the port.
kova_server_connector_ptr kova_agent_connect_to_server_core(kova_notification_center* center,
                                                            std::string* refusal = nullptr);
