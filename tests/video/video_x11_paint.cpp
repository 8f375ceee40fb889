/*
 * Opens the default X display, wraps a copy of the pixels as a 32-bit ZPixmap of the default
 * visual and puts it onto the root window at the origin.
 */
#include "video_x11_paint.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

bool paint_root(const std::vector<uint8_t>& bgra, int width, int height) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    const int screen = DefaultScreen(display);
    std::vector<uint8_t> copy = bgra;  // the image borrows it; XDestroyImage must not free it
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap, 0,
                                 reinterpret_cast<char*>(copy.data()), width, height, 32, width * 4);
    const bool ok = image != nullptr;
    if (ok) {
        XPutImage(display, RootWindow(display, screen), DefaultGC(display, screen), image, 0, 0, 0, 0, width, height);
        // Waits until the server has handled the put, so capture started after return sees the
        // pattern.
        XSync(display, False);
        image->data = nullptr;
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return ok;
}
