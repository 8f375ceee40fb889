// Xlib plumbing shared by the X11 backend: process-wide set-up, connections
// and a scoped trap for the X errors of calls that may fail.
#pragma once

#include <X11/Xlib.h>

#include <string>

// Makes Xlib thread-aware and installs error handlers that log instead of
// ending the process; once per process, before any other Xlib call.
void kova_x11_init();

// Opens a connection to $DISPLAY (or `name`) after kova_x11_init(); null,
// logged, when none answers. Losing the X server later does not end the
// process (where libX11 allows it): the connection is marked lost, every
// later call on it does nothing, and its owner closes it with kova_x11_close.
Display* kova_x11_open(const char* name = nullptr);
// True once the connection to the X server broke (the server ended).
bool kova_x11_connection_lost(Display* display);
// Closes a connection from kova_x11_open, lost or not.
void kova_x11_close(Display* display);

// Catches the X errors raised on this thread while it lives. error_code()
// syncs with the server first, so every request made under the trap counts.
class kova_x11_error_trap {
public:
    explicit kova_x11_error_trap(Display* display);
    ~kova_x11_error_trap();
    kova_x11_error_trap(const kova_x11_error_trap&) = delete;
    kova_x11_error_trap& operator=(const kova_x11_error_trap&) = delete;

    // 0 when no error came, else the first error's code (logged with `what`).
    int error_code(const char* what);

private:
    friend int kova_x11_on_error(Display*, XErrorEvent*);
    Display* m_display;
    kova_x11_error_trap* m_outer;
    int m_code = 0;
    int m_request = 0;
    int m_minor = 0;
};
