// The tray application's launch, in its fixed order. The application supplies
// each step; this runs them and decides what follows a failed connection.
#pragma once

class kova_agent_launch_steps {
public:
    virtual ~kova_agent_launch_steps() = default;
    virtual void init_vars() = 0;
    virtual void load_prefs() = 0;
    virtual void load_language_table() = 0;
    virtual void start_server_daemon() = 0;
    virtual void init_tray_menu() = 0;
    virtual void register_notification() = 0;
    // The update preference "kova_update_skip" as loaded by load_prefs.
    virtual bool update_skipped() const = 0;
    virtual void start_update_check() = 0;
    // Connector created, connected, reading, agent start sent: true; false when
    // the server could not be reached.
    virtual bool connect_to_server_core() = 0;
    // After a successful connection: the ten display items become live.
    virtual void fill_display_menu() = 0;
    // The server never came up: why, once, then the application's end.
    virtual void process_start_failure() = 0;
};

// Runs the steps in order; true when the server core was reached.
bool kova_agent_launch(kova_agent_launch_steps& steps);
