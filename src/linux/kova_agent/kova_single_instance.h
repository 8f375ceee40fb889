// One tray application per user session: the first claims a name on the
// session bus (or, without a working bus, a lock file of the user's), later
// ones fail.
#pragma once

#include <string>

class kova_single_instance {
public:
    kova_single_instance() = default;
    ~kova_single_instance();
    kova_single_instance(const kova_single_instance&) = delete;
    kova_single_instance& operator=(const kova_single_instance&) = delete;

    // True when this process is the session's tray application.
    bool claim();

private:
    bool claim_lock_file();

    int m_lock_fd = -1;
};

extern const char* const KOVA_AGENT_BUS_NAME;  // "com.corvane.Slatework.Agent"
