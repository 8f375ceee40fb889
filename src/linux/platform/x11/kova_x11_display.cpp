#include "kova_x11_display.h"

#include <mutex>
#include <set>

#include "kova_logger.h"

namespace {

thread_local kova_x11_error_trap* t_trap = nullptr;

// Connections whose X server went away. Xlib marks them too, but keeps that
// mark to itself.
std::mutex g_lost_lock;
std::set<Display*> g_lost;

void mark_lost(Display* display) {
    std::lock_guard<std::mutex> lock(g_lost_lock);
    g_lost.insert(display);
}

// No request on `display` here: the connection is broken (DisplayString only reads a field).
int kova_x11_on_io_error(Display* display) {
#ifdef KOVA_X11_HAS_IO_ERROR_EXIT_HANDLER
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "X connection to %s lost",
             display ? DisplayString(display) : "?");
#else
    // This libX11 ends the process once this returns; the log says why.
    KOVA_LOG(KOVA_DEBUG_LEVEL_CRITICAL, KOVA_DEBUG_AREA_GENERAL, "X connection to %s lost",
             display ? DisplayString(display) : "?");
#endif
    mark_lost(display);
    return 0;
}

#ifdef KOVA_X11_HAS_IO_ERROR_EXIT_HANDLER
// Called instead of exit(): returning leaves a connection on which every call
// does nothing until it is closed; its owner notices and opens a new one.
// Xlib took the display's user lock for an exit that no longer comes, and
// would hold it for good: every other thread's next call on the connection
// (freeing its images, closing it) would wait forever. It is let go here.
void kova_x11_on_io_error_exit(Display* display, void*) {
    mark_lost(display);
    XUnlockDisplay(display);
}
#endif

}  // namespace

int kova_x11_on_error(Display* display, XErrorEvent* event) {
    kova_x11_error_trap* trap = t_trap;
    if (trap && trap->m_display == display) {
        if (trap->m_code == 0) {
            trap->m_code = event->error_code;
            trap->m_request = event->request_code;
            trap->m_minor = event->minor_code;
        }
        return 0;
    }
    // No Xlib call here: the handler runs with the connection locked.
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "X error %d, request %d.%d, serial %lu",
             event->error_code, event->request_code, event->minor_code, event->serial);
    return 0;
}

void kova_x11_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(kova_x11_on_error);
        XSetIOErrorHandler(kova_x11_on_io_error);
    });
}

Display* kova_x11_open(const char* name) {
    kova_x11_init();
    Display* display = XOpenDisplay(name);
    if (!display) {
        const char* shown = name ? name : XDisplayName(nullptr);
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "cannot open X display \"%s\"", shown ? shown : "");
        return nullptr;
    }
#ifdef KOVA_X11_HAS_IO_ERROR_EXIT_HANDLER
    XSetIOErrorExitHandler(display, kova_x11_on_io_error_exit, nullptr);
#endif
    return display;
}

bool kova_x11_connection_lost(Display* display) {
    std::lock_guard<std::mutex> lock(g_lost_lock);
    return g_lost.count(display) != 0;
}

void kova_x11_close(Display* display) {
    if (!display) return;
    {
        // Forgotten first: once freed, the address may come back from the next open.
        std::lock_guard<std::mutex> lock(g_lost_lock);
        g_lost.erase(display);
    }
    XCloseDisplay(display);  // sends nothing on a lost connection, only frees it
}

kova_x11_error_trap::kova_x11_error_trap(Display* display) : m_display(display), m_outer(t_trap) {
    t_trap = this;
}

kova_x11_error_trap::~kova_x11_error_trap() {
    XSync(m_display, False);
    t_trap = m_outer;
}

int kova_x11_error_trap::error_code(const char* what) {
    XSync(m_display, False);
    if (m_code != 0) {
        char text[128] = {};
        XGetErrorText(m_display, m_code, text, sizeof text - 1);
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "%s: X error %d (%s), request %d.%d", what, m_code,
                 text, m_request, m_minor);
    }
    return m_code;
}
