// kova_bench_painter: drives an X display for the streaming benchmark.
//   --motion FPS      scroll a textured pattern over the whole screen FPS times a second
//   --static          paint the pattern once and keep still
//   --marker MS       toggle a 64x64 block at the top left (black/white) every MS ms and
//                     print "marker TIME_MS STATE" (system clock) after each toggle is drawn
//   --watch-motion    paint nothing; print "motion TIME_MS X Y" (system clock) for every
//                     pointer motion event that reaches this client
//   --seconds S       run this long (default 10)
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A pattern twice the screen's width, so that scrolling never runs out of it.
Pixmap make_pattern(Display* display, Window root, int width, int height) {
    const int screen = DefaultScreen(display);
    Pixmap pixmap = XCreatePixmap(display, root, width * 2, height, DefaultDepth(display, screen));
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    for (int x = 0; x < width * 2; x += 8) {
        for (int y = 0; y < height; y += 8) {
            const unsigned long r = (x * 255 / (width * 2)) & 0xFF, g = (y * 255 / height) & 0xFF;
            const unsigned long b = ((x / 8 * 37 + y / 8 * 91) % 256);
            XSetForeground(display, gc, (r << 16) | (g << 8) | b);
            XFillRectangle(display, pixmap, gc, x, y, 8, 8);
        }
    }
    XFreeGC(display, gc);
    return pixmap;
}

// Reports when each pointer motion reaches an ordinary X client: the far end
// of the pen's way through the server.
int watch_motion(Display* display, double seconds) {
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, PointerMotionMask);
    XSync(display, False);
    const double end = now_ms() + seconds * 1000;
    while (now_ms() < end) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MotionNotify)
                std::printf("motion %.3f %d %d\n", now_ms(), event.xmotion.x_root, event.xmotion.y_root);
        }
        std::fflush(stdout);
        pollfd readable{ConnectionNumber(display), POLLIN, 0};
        poll(&readable, 1, std::max(1, static_cast<int>(end - now_ms())));
    }
    XCloseDisplay(display);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10, motion_fps = 0, marker_ms = 0;
    bool still = false, watch = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--motion" && i + 1 < argc) motion_fps = std::atof(argv[++i]);
        else if (arg == "--marker" && i + 1 < argc) marker_ms = std::atof(argv[++i]);
        else if (arg == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (arg == "--static") still = true;
        else if (arg == "--watch-motion") watch = true;
        else {
            std::fprintf(stderr, "usage: %s [--motion FPS | --static] [--marker MS] [--watch-motion] [--seconds S]\n", argv[0]);
            return 2;
        }
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    if (watch) return watch_motion(display, seconds);
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
    Pixmap pattern = make_pattern(display, root, width, height);
    GC gc = XCreateGC(display, root, 0, nullptr);
    XCopyArea(display, pattern, root, gc, 0, 0, width, height, 0, 0);
    XSync(display, False);
    (void)still;

    const double start = now_ms();
    double next_frame = start, next_marker = start + marker_ms;
    int offset = 0;
    bool marker_white = false;
    while (now_ms() - start < seconds * 1000) {
        const double now = now_ms();
        if (motion_fps > 0 && now >= next_frame) {
            offset = (offset + 8) % width;
            XCopyArea(display, pattern, root, gc, offset, 0, width, height, 0, 0);
            next_frame += 1000.0 / motion_fps;
        }
        if (marker_ms > 0 && now >= next_marker) {
            marker_white = !marker_white;
            XSetForeground(display, gc, marker_white ? 0xFFFFFF : 0x000000);
            XFillRectangle(display, root, gc, 0, 0, 64, 64);
            XSync(display, False);
            std::printf("marker %.3f %d\n", now_ms(), marker_white ? 1 : 0);
            std::fflush(stdout);
            next_marker += marker_ms;
        }
        XFlush(display);
        double wake = start + seconds * 1000;
        if (motion_fps > 0) wake = std::min(wake, next_frame);
        if (marker_ms > 0) wake = std::min(wake, next_marker);
        const double wait = wake - now_ms();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(wait * 1000)));
    }
    XFreeGC(display, gc);
    XFreePixmap(display, pattern);
    XCloseDisplay(display);
    return 0;
}
