/*
 * Fills rectangles on the root window of the default display, creating and freeing a graphics
 * context on each call; the display connection opened at construction is closed at destruction.
 */
#include "x_painter.h"

#include <X11/Xlib.h>

namespace kova_test {

// m_display stays null when no display can be opened; ok() reports that, and fill() uses m_display
// unchecked, so it needs a successful open.
x_painter::x_painter() : m_display(XOpenDisplay(nullptr)) {}

x_painter::~x_painter() {
    if (m_display) XCloseDisplay(m_display);
}

void x_painter::fill(int x, int y, int width, int height, unsigned long rgb) {
    Window root = DefaultRootWindow(m_display);
    GC gc = XCreateGC(m_display, root, 0, nullptr);
    XSetForeground(m_display, gc, rgb);
    XFillRectangle(m_display, root, gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFreeGC(m_display, gc);
    XSync(m_display, False);
}

}  // namespace kova_test
