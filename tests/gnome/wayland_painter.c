/* The tests' own Wayland client: a fullscreen window on one output that
 * paints known rectangles and writes every pointer, keyboard and touch event
 * it receives to stdout, one line each, in surface coordinates.
 *
 *   kova_wayland_painter OUTPUT_X
 *
 * OUTPUT_X picks the output whose left edge lies at that compositor x
 * (mutter 43 gives outputs no names).
 *
 * Background 0x203040; rectangle A (100, 100, 200, 150) red; rectangle B
 * (400, 300, 300, 200) green. SIGUSR1 paints A blue (and back) and damages A only.
 *
 * For the streaming benchmark it drives the window like bench's X painter:
 *   kova_wayland_painter OUTPUT_X [--motion FPS | --static] [--marker MS] [--seconds S]
 * paints a textured pattern (scrolled FPS times a second with --motion), toggles a
 * 64x64 block at the top left every MS ms printing "marker TIME_MS STATE", and
 * ends after S seconds, printing "presented N in S s". Like any full-motion client it draws the next picture only
 * once the compositor has taken the last one (a frame callback): a client that
 * commits faster than that only piles work onto the compositor. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include "xdg-shell-client-protocol.h"

/* Up to eight outputs are recorded; further wl_output globals are not bound. */
#define MAX_OUTPUTS 8

/* One instance lives in main and is passed as the data of every listener, so all callbacks read
   and write the same state. */
struct painter {
    struct wl_display *display;
    struct wl_compositor *compositor;
    struct wl_shm *shm;
    struct xdg_wm_base *wm_base;
    struct wl_seat *seat;
    struct wl_output *outputs[MAX_OUTPUTS];
    /* Each output's left edge from its geometry event; -1 until that arrives, so an output without
       geometry never matches wanted_x. */
    int output_x[MAX_OUTPUTS];
    int output_count;
    /* The x from the command line that picks the output to go fullscreen on. */
    int wanted_x;
    struct wl_surface *surface;
    struct xdg_surface *xdg_surface;
    struct xdg_toplevel *toplevel;
    struct wl_pointer *pointer;
    struct wl_keyboard *keyboard;
    struct wl_touch *touch;
    /* Taken from the first non-zero toplevel configure and never changed once the buffer exists. */
    int width, height;
    int configured;
    /* The shared memory behind buffer; every picture is drawn into it in place and the one buffer
       is attached again for each commit. */
    uint32_t *pixels;
    struct wl_buffer *buffer;
    /* Colour of rectangle A: non-zero blue, zero red. */
    int a_blue;
    /* The last pointer position; wl_pointer button events carry none, so button lines report these
       values. */
    double pointer_x, pointer_y;
    /* benchmark mode */
    int bench;
    double motion_fps, marker_ms, seconds;
    uint32_t *pattern; /* twice the window's width, so that scrolling never runs out */
    /* Column within pattern where the visible slice starts; always below width. */
    int offset;
    /* Colour of the marker block: non-zero white, zero black. */
    int marker_white;
    struct wl_callback *frame_callback; /* pending: the compositor has not shown the last commit */
    unsigned long presented;            /* frame callbacks: pictures the compositor showed */
};

/* Fractional milliseconds of the realtime clock, used both for scheduling and for the printed
   marker times. */
static double now_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (double)now.tv_sec * 1000.0 + (double)now.tv_nsec / 1e6;
}

/* Written by the SIGUSR1 handler and polled by the main loop, so the repaint happens outside the
   handler. */
static int wake_pipe[2];

static void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Each line ends with a newline and a flush, so it is in the output as soon as the event is
   handled. */
static void say(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
    fflush(stdout);
}

/* Clips at the right and bottom edges of the window; e.g. filling (0, 0, 64, 64) on a
   50-pixel-wide window stops at column 49. */
static void fill(struct painter *p, int x, int y, int w, int h, uint32_t color) {
    for (int row = y; row < y + h && row < p->height; ++row)
        for (int column = x; column < x + w && column < p->width; ++column) p->pixels[row * p->width + column] = color;
}

/* Rectangle A at (100, 100), 200x150, in the colour a_blue selects. */
static void paint_a(struct painter *p) { fill(p, 100, 100, 200, 150, p->a_blue ? 0xFF0000FF : 0xFFFF0000); }

/* Nothing is tracked on release; the single buffer is redrawn in place. */
static void buffer_release(void *data, struct wl_buffer *buffer) { (void)data; (void)buffer; }
static const struct wl_buffer_listener buffer_listener = {buffer_release};

/* Makes one buffer of the configured size in an anonymous memory file; e.g. 1280x800 gives a
   stride of 5120 bytes and 4,096,000 bytes in all. Returns -1 when the file or the mapping fails. */
static int make_buffer(struct painter *p) {
    size_t stride = (size_t)p->width * 4, size = stride * (size_t)p->height;
    int fd = memfd_create("kova-painter", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, (off_t)size) < 0) return -1;
    p->pixels = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p->pixels == MAP_FAILED) return -1;
    struct wl_shm_pool *pool = wl_shm_create_pool(p->shm, fd, (int32_t)size);
    /* With XRGB the compositor ignores the top byte, though every colour here sets it to FF. */
    p->buffer = wl_shm_pool_create_buffer(pool, 0, p->width, p->height, (int32_t)stride, WL_SHM_FORMAT_XRGB8888);
    wl_buffer_add_listener(p->buffer, &buffer_listener, p);
    /* The pool and the descriptor are released once the buffer exists; the buffer and the mapping
       keep the memory in use. */
    wl_shm_pool_destroy(pool);
    close(fd);
    return 0;
}

/* Builds a texture twice the window's width so that any offset below width still has a full row to
   copy; red rises with x and green with y in 8-pixel steps, and blue mixes both cells. Exits when
   the allocation fails. */
static void make_pattern(struct painter *p) {
    int w = p->width * 2;
    p->pattern = malloc((size_t)w * (size_t)p->height * 4);
    if (!p->pattern) exit(1);
    for (int y = 0; y < p->height; ++y)
        for (int x = 0; x < w; ++x) {
            /* E.g. width 1280, so w 2560: x 1280 gives 1280 * 255 / 2560 = 127 for red. */
            uint32_t r = (uint32_t)(x / 8 * 8 * 255 / w) & 0xFF, g = (uint32_t)(y / 8 * 8 * 255 / p->height) & 0xFF;
            uint32_t b = (uint32_t)((x / 8 * 37 + y / 8 * 91) % 256);
            p->pattern[(size_t)y * w + x] = 0xFF000000 | (r << 16) | (g << 8) | b;
        }
}

/* Copies a width-wide slice of each pattern row from offset; since offset < width, offset + width
   ≤ 2 * width stays inside the row. */
static void paint_pattern(struct painter *p) {
    int w = p->width * 2;
    for (int y = 0; y < p->height; ++y)
        memcpy(&p->pixels[(size_t)y * p->width], &p->pattern[(size_t)y * w + p->offset], (size_t)p->width * 4);
}

/* Paints the first full picture and damages the whole buffer; in test mode the painted line tells
   the tests the window is ready. */
static void paint_all(struct painter *p) {
    if (p->bench) {
        /* The pattern is made only here, because paint_all runs only for the first buffer. */
        make_pattern(p);
        paint_pattern(p);
    } else {
        fill(p, 0, 0, p->width, p->height, 0xFF203040);
        paint_a(p);
        fill(p, 400, 300, 300, 200, 0xFF00FF00);
    }
    wl_surface_attach(p->surface, p->buffer, 0, 0);
    wl_surface_damage_buffer(p->surface, 0, 0, p->width, p->height);
    wl_surface_commit(p->surface);
    if (!p->bench) say("painted %d %d", p->width, p->height);
}

/* Repaints only A and damages only its rectangle, so a compositor stream can report that area
   alone; does nothing until the first buffer exists. */
static void toggle_a(struct painter *p) {
    if (!p->buffer) return;
    p->a_blue = !p->a_blue;
    paint_a(p);
    wl_surface_attach(p->surface, p->buffer, 0, 0);
    wl_surface_damage_buffer(p->surface, 100, 100, 200, 150);
    wl_surface_commit(p->surface);
    say("repainted a %s", p->a_blue ? "blue" : "red");
}

/* The compositor showed a commit: the callback is destroyed, its slot cleared so the next motion
   frame may be drawn, and the count raised. */
static void frame_done(void *data, struct wl_callback *callback, uint32_t time) {
    struct painter *p = data;
    (void)time;
    wl_callback_destroy(callback);
    p->frame_callback = NULL;
    ++p->presented;
}
static const struct wl_callback_listener frame_listener = {frame_done};

/* Commits what was drawn, asking to hear when the compositor shows it. */
static void bench_commit(struct painter *p) {
    /* At most one callback is pending; a marker commit made while one waits shares it. */
    if (!p->frame_callback) {
        p->frame_callback = wl_surface_frame(p->surface);
        wl_callback_add_listener(p->frame_callback, &frame_listener, p);
    }
    wl_surface_commit(p->surface);
}

/* Draws a motion frame when one is due and the last was shown, then flips the marker when its time
   comes; both write into the same buffer. */
static void bench_tick(struct painter *p, double *next_frame, double *next_marker) {
    double now = now_ms();
    if (!p->buffer) return;
    if (p->motion_fps > 0 && now >= *next_frame && !p->frame_callback) {
        /* Scrolls the pattern 8 pixels, wrapping at the window width; e.g. width 1280 takes offset
           1272 back to 0. */
        p->offset = (p->offset + 8) % p->width;
        paint_pattern(p);
        /* The marker is redrawn over the new picture so the scroll does not wipe it. */
        if (p->marker_ms > 0) fill(p, 0, 0, 64, 64, p->marker_white ? 0xFFFFFFFF : 0xFF000000);
        wl_surface_attach(p->surface, p->buffer, 0, 0);
        wl_surface_damage_buffer(p->surface, 0, 0, p->width, p->height);
        bench_commit(p);
        *next_frame += 1000.0 / p->motion_fps;
        /* When the loop fell behind, the next frame is set one period from now instead of catching
           up in a burst; e.g. at 120 fps the period is 8.33 ms. */
        if (*next_frame < now) *next_frame = now + 1000.0 / p->motion_fps;
    }
    if (p->marker_ms > 0 && now >= *next_marker) {
        p->marker_white = !p->marker_white;
        fill(p, 0, 0, 64, 64, p->marker_white ? 0xFFFFFFFF : 0xFF000000);
        wl_surface_attach(p->surface, p->buffer, 0, 0);
        wl_surface_damage_buffer(p->surface, 0, 0, 64, 64);
        bench_commit(p);
        /* The roundtrip waits until the compositor has processed the commit, so the printed time
           comes after it. */
        wl_display_roundtrip(p->display);
        printf("marker %.3f %d\n", now_ms(), p->marker_white ? 1 : 0);
        fflush(stdout);
        *next_marker += p->marker_ms;
    }
}

/* xdg-shell */
static void wm_base_ping(void *data, struct xdg_wm_base *base, uint32_t serial) { (void)data; xdg_wm_base_pong(base, serial); }
static const struct xdg_wm_base_listener wm_base_listener = {wm_base_ping};

/* Acknowledges first, as xdg-shell requires; the first configure with a known size makes the
   buffer and paints, and a failure ends the process with status 1. */
static void xdg_surface_configure(void *data, struct xdg_surface *surface, uint32_t serial) {
    struct painter *p = data;
    xdg_surface_ack_configure(surface, serial);
    if (p->width > 0 && p->height > 0 && !p->buffer) {
        if (make_buffer(p) != 0) {
            say("error buffer");
            exit(1);
        }
        paint_all(p);
    }
}
static const struct xdg_surface_listener xdg_surface_listener = {xdg_surface_configure};

static void toplevel_configure(void *data, struct xdg_toplevel *toplevel, int32_t width, int32_t height,
                               struct wl_array *states) {
    struct painter *p = data;
    (void)toplevel; (void)states;
    /* Zero sizes leave the choice to the client and are ignored; sizes after the buffer exists are
       ignored too, so the window keeps its first size. */
    if (width > 0 && height > 0 && !p->buffer) {
        p->width = width;
        p->height = height;
    }
}
static void toplevel_close(void *data, struct xdg_toplevel *toplevel) { (void)data; (void)toplevel; }
static const struct xdg_toplevel_listener toplevel_listener = {.configure = toplevel_configure,
                                                               .close = toplevel_close};

/* input */
static void pointer_enter(void *data, struct wl_pointer *pointer, uint32_t serial, struct wl_surface *surface,
                          wl_fixed_t x, wl_fixed_t y) {
    struct painter *p = data;
    (void)surface;
    wl_pointer_set_cursor(pointer, serial, NULL, 0, 0);  /* no cursor over the painted rectangles */
    /* Stored for the button lines that follow. */
    p->pointer_x = wl_fixed_to_double(x);
    p->pointer_y = wl_fixed_to_double(y);
    say("pointer enter %.1f %.1f", p->pointer_x, p->pointer_y);
}
static void pointer_leave(void *data, struct wl_pointer *pointer, uint32_t serial, struct wl_surface *surface) {
    (void)data; (void)pointer; (void)serial; (void)surface;
    say("pointer leave");
}
static void pointer_motion(void *data, struct wl_pointer *pointer, uint32_t time, wl_fixed_t x, wl_fixed_t y) {
    struct painter *p = data;
    (void)pointer; (void)time;
    p->pointer_x = wl_fixed_to_double(x);
    p->pointer_y = wl_fixed_to_double(y);
    say("motion %.1f %.1f", p->pointer_x, p->pointer_y);
}
static void pointer_button(void *data, struct wl_pointer *pointer, uint32_t serial, uint32_t time, uint32_t button,
                           uint32_t state) {
    struct painter *p = data;
    (void)pointer; (void)serial; (void)time;
    /* E.g. "button 272 pressed 300.0 200.0", with the coordinates of the last enter or motion. */
    say("button %u %s %.1f %.1f", button, state ? "pressed" : "released", p->pointer_x, p->pointer_y);
}
static void pointer_axis(void *data, struct wl_pointer *pointer, uint32_t time, uint32_t axis, wl_fixed_t value) {
    (void)data; (void)pointer; (void)time;
    /* The value is printed with two decimals after conversion from wl_fixed. */
    say("axis %u %.2f", axis, wl_fixed_to_double(value));
}
static void pointer_frame(void *data, struct wl_pointer *pointer) { (void)data; (void)pointer; }
static void pointer_axis_source(void *data, struct wl_pointer *pointer, uint32_t source) { (void)data; (void)pointer; (void)source; }
static void pointer_axis_stop(void *data, struct wl_pointer *pointer, uint32_t time, uint32_t axis) { (void)data; (void)pointer; (void)time; (void)axis; }
static void pointer_axis_discrete(void *data, struct wl_pointer *pointer, uint32_t axis, int32_t discrete) { (void)data; (void)pointer; (void)axis; (void)discrete; }
static const struct wl_pointer_listener pointer_listener = {
    .enter = pointer_enter, .leave = pointer_leave, .motion = pointer_motion, .button = pointer_button,
    .axis = pointer_axis, .frame = pointer_frame, .axis_source = pointer_axis_source, .axis_stop = pointer_axis_stop,
    .axis_discrete = pointer_axis_discrete};

static void keyboard_keymap(void *data, struct wl_keyboard *keyboard, uint32_t format, int32_t fd, uint32_t size) {
    (void)data; (void)keyboard; (void)format; (void)size;
    /* The keymap is not used, since key lines print raw codes; its descriptor is still closed. */
    close(fd);
}
static void keyboard_enter(void *data, struct wl_keyboard *keyboard, uint32_t serial, struct wl_surface *surface,
                           struct wl_array *keys) {
    (void)data; (void)keyboard; (void)serial; (void)surface; (void)keys;
    say("keyboard enter");
}
static void keyboard_leave(void *data, struct wl_keyboard *keyboard, uint32_t serial, struct wl_surface *surface) {
    (void)data; (void)keyboard; (void)serial; (void)surface;
    say("keyboard leave");
}
static void keyboard_key(void *data, struct wl_keyboard *keyboard, uint32_t serial, uint32_t time, uint32_t key,
                         uint32_t state) {
    (void)data; (void)keyboard; (void)serial; (void)time;
    /* Key codes as the compositor sends them, e.g. 30 for a. */
    say("key %u %s", key, state ? "pressed" : "released");
}
static void keyboard_modifiers(void *data, struct wl_keyboard *keyboard, uint32_t serial, uint32_t depressed,
                               uint32_t latched, uint32_t locked, uint32_t group) {
    (void)data; (void)keyboard; (void)serial; (void)latched; (void)locked; (void)group;
    /* Only the depressed modifier mask is printed. */
    say("modifiers %u", depressed);
}
static void keyboard_repeat(void *data, struct wl_keyboard *keyboard, int32_t rate, int32_t delay) { (void)data; (void)keyboard; (void)rate; (void)delay; }
static const struct wl_keyboard_listener keyboard_listener = {keyboard_keymap, keyboard_enter, keyboard_leave,
                                                              keyboard_key, keyboard_modifiers, keyboard_repeat};

static void touch_down(void *data, struct wl_touch *touch, uint32_t serial, uint32_t time, struct wl_surface *surface,
                       int32_t id, wl_fixed_t x, wl_fixed_t y) {
    (void)data; (void)touch; (void)serial; (void)time; (void)surface;
    say("touch down %d %.1f %.1f", id, wl_fixed_to_double(x), wl_fixed_to_double(y));
}
static void touch_up(void *data, struct wl_touch *touch, uint32_t serial, uint32_t time, int32_t id) {
    (void)data; (void)touch; (void)serial; (void)time;
    say("touch up %d", id);
}
static void touch_motion(void *data, struct wl_touch *touch, uint32_t time, int32_t id, wl_fixed_t x, wl_fixed_t y) {
    (void)data; (void)touch; (void)time;
    say("touch motion %d %.1f %.1f", id, wl_fixed_to_double(x), wl_fixed_to_double(y));
}
static void touch_frame(void *data, struct wl_touch *touch) { (void)data; (void)touch; }
static void touch_cancel(void *data, struct wl_touch *touch) { (void)data; (void)touch; say("touch cancel"); }
static const struct wl_touch_listener touch_listener = {
    .down = touch_down, .up = touch_up, .motion = touch_motion, .frame = touch_frame, .cancel = touch_cancel};

/* Binds pointer, keyboard and touch when the seat gains them and destroys them when it loses them;
   the enter lines that follow are what the tests wait for. */
static void seat_capabilities(void *data, struct wl_seat *seat, uint32_t capabilities) {
    struct painter *p = data;
    if ((capabilities & WL_SEAT_CAPABILITY_POINTER) && !p->pointer) {
        p->pointer = wl_seat_get_pointer(seat);
        wl_pointer_add_listener(p->pointer, &pointer_listener, p);
    }
    if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) && !p->keyboard) {
        p->keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(p->keyboard, &keyboard_listener, p);
    }
    if ((capabilities & WL_SEAT_CAPABILITY_TOUCH) && !p->touch) {
        p->touch = wl_seat_get_touch(seat);
        wl_touch_add_listener(p->touch, &touch_listener, p);
    }
    /* A device that went away leaves its objects inert: they are made anew when it comes back. */
    if (!(capabilities & WL_SEAT_CAPABILITY_POINTER) && p->pointer) {
        wl_pointer_destroy(p->pointer);
        p->pointer = NULL;
    }
    if (!(capabilities & WL_SEAT_CAPABILITY_KEYBOARD) && p->keyboard) {
        wl_keyboard_destroy(p->keyboard);
        p->keyboard = NULL;
    }
    if (!(capabilities & WL_SEAT_CAPABILITY_TOUCH) && p->touch) {
        wl_touch_destroy(p->touch);
        p->touch = NULL;
    }
    /* The capability bits as one number. */
    say("seat %u", capabilities);
}
static void seat_name(void *data, struct wl_seat *seat, const char *name) { (void)data; (void)seat; (void)name; }
static const struct wl_seat_listener seat_listener = {seat_capabilities, seat_name};

/* outputs */
static void output_geometry(void *data, struct wl_output *output, int32_t x, int32_t y, int32_t pw, int32_t ph,
                            int32_t subpixel, const char *make, const char *model, int32_t transform) {
    struct painter *p = data;
    (void)y; (void)pw; (void)ph; (void)subpixel; (void)make; (void)model; (void)transform;
    /* Matches the output by object; geometry for an unknown object changes nothing. */
    for (int i = 0; i < p->output_count; ++i)
        if (p->outputs[i] == output) p->output_x[i] = x;
}
static void output_mode(void *data, struct wl_output *output, uint32_t flags, int32_t w, int32_t h, int32_t refresh) {
    (void)data; (void)output; (void)flags; (void)w; (void)h; (void)refresh;
}
static void output_done(void *data, struct wl_output *output) { (void)data; (void)output; }
static void output_scale(void *data, struct wl_output *output, int32_t factor) { (void)data; (void)output; (void)factor; }
static const struct wl_output_listener output_listener = {
    .geometry = output_geometry, .mode = output_mode, .done = output_done, .scale = output_scale};

/* Binds the globals the client uses: the first seat only, and outputs of version 2 or later up to
   MAX_OUTPUTS. */
static void global_added(void *data, struct wl_registry *registry, uint32_t name, const char *interface,
                         uint32_t version) {
    struct painter *p = data;
    if (strcmp(interface, wl_compositor_interface.name) == 0) {
        p->compositor = wl_registry_bind(registry, name, &wl_compositor_interface, 4);
    } else if (strcmp(interface, wl_shm_interface.name) == 0) {
        p->shm = wl_registry_bind(registry, name, &wl_shm_interface, 1);
    } else if (strcmp(interface, xdg_wm_base_interface.name) == 0) {
        p->wm_base = wl_registry_bind(registry, name, &xdg_wm_base_interface, 1);
        xdg_wm_base_add_listener(p->wm_base, &wm_base_listener, p);
    } else if (strcmp(interface, wl_seat_interface.name) == 0 && !p->seat) {
        /* The seat is bound at the lower of the offered version and 5. */
        p->seat = wl_registry_bind(registry, name, &wl_seat_interface, version < 5 ? version : 5);
        wl_seat_add_listener(p->seat, &seat_listener, p);
    } else if (strcmp(interface, wl_output_interface.name) == 0 && p->output_count < MAX_OUTPUTS && version >= 2) {
        struct wl_output *output = wl_registry_bind(registry, name, &wl_output_interface, 2);
        /* -1 marks an output whose geometry has not come yet. */
        p->output_x[p->output_count] = -1;
        p->outputs[p->output_count++] = output;
        wl_output_add_listener(output, &output_listener, p);
    }
}
static void global_removed(void *data, struct wl_registry *registry, uint32_t name) { (void)data; (void)registry; (void)name; }
static const struct wl_registry_listener registry_listener = {global_added, global_removed};

/* Only writes one byte to the pipe; all drawing waits for the main loop. */
static void on_signal(int signum) {
    char byte = (char)signum;
    ssize_t ignored = write(wake_pipe[1], &byte, 1);
    (void)ignored;
}

int main(int argc, char **argv) {
    struct painter p;
    /* Zeroing gives NULL objects and zero flags, so test mode without motion or marker is the
       default. */
    memset(&p, 0, sizeof p);
    if (argc < 2) {
        fprintf(stderr, "usage: %s OUTPUT_X [--motion FPS | --static] [--marker MS] [--seconds S]\n", argv[0]);
        return 2;
    }
    /* atoi reads a non-numeric value as 0. */
    p.wanted_x = atoi(argv[1]);
    /* Run length used in benchmark mode unless --seconds is given. */
    p.seconds = 10;
    for (int i = 2; i < argc; ++i) {
        /* Any option at all, including --static, switches to benchmark mode. */
        p.bench = 1;
        /* An option missing its value falls through to the unknown-argument error. */
        if (strcmp(argv[i], "--motion") == 0 && i + 1 < argc) p.motion_fps = atof(argv[++i]);
        else if (strcmp(argv[i], "--marker") == 0 && i + 1 < argc) p.marker_ms = atof(argv[++i]);
        else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) p.seconds = atof(argv[++i]);
        else if (strcmp(argv[i], "--static") != 0) {
            fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    p.display = wl_display_connect(NULL);
    if (!p.display) {
        say("error connect");
        return 1;
    }
    struct wl_registry *registry = wl_display_get_registry(p.display);
    wl_registry_add_listener(registry, &registry_listener, &p);
    /* The first roundtrip delivers and binds the globals; the second delivers the events of the
       new objects, among them each output's geometry. */
    wl_display_roundtrip(p.display);
    wl_display_roundtrip(p.display);
    struct wl_output *target = NULL;
    /* If several outputs share the x, the last one wins. */
    for (int i = 0; i < p.output_count; ++i)
        if (p.output_x[i] == p.wanted_x) target = p.outputs[i];
    /* A missing global or no output at wanted_x ends with an error line. */
    if (!p.compositor || !p.shm || !p.wm_base || !target) {
        say("error globals (output at x %d %s)", p.wanted_x, target ? "found" : "missing");
        return 1;
    }
    /* The pipe exists before the handler is installed, so the handler always has one to write to. */
    if (pipe(wake_pipe) != 0) return 1;
    signal(SIGUSR1, on_signal);
    p.surface = wl_compositor_create_surface(p.compositor);
    p.xdg_surface = xdg_wm_base_get_xdg_surface(p.wm_base, p.surface);
    xdg_surface_add_listener(p.xdg_surface, &xdg_surface_listener, &p);
    p.toplevel = xdg_surface_get_toplevel(p.xdg_surface);
    xdg_toplevel_add_listener(p.toplevel, &toplevel_listener, &p);
    xdg_toplevel_set_title(p.toplevel, "kova painter");
    xdg_toplevel_set_fullscreen(p.toplevel, target);
    /* The commit without a buffer asks for the first configure, which makes the buffer. */
    wl_surface_commit(p.surface);
    if (!p.bench) say("started on the output at x %d", p.wanted_x);

    /* Motion frames are due at once; the first marker comes one period after start. */
    double start = now_ms(), next_frame = start, next_marker = start + p.marker_ms;
    for (;;) {
        /* -1 waits on events only, as test mode does. */
        int timeout = -1;
        if (p.bench) {
            /* Deadline of the run; e.g. 30 s gives start + 30000. */
            double now = now_ms(), wake = start + p.seconds * 1000;
            if (now >= wake) {
                printf("presented %lu in %.1f s\n", p.presented, p.seconds);
                return 0;
            }
            /* The next frame shortens the wait only while no callback is pending; otherwise the
               callback's arrival wakes the loop. */
            if (p.motion_fps > 0 && !p.frame_callback && next_frame < wake) wake = next_frame;
            if (p.marker_ms > 0 && next_marker < wake) wake = next_marker;
            /* The extra millisecond keeps truncation from waking before the deadline; e.g. 8.7 ms
               left gives 9. */
            timeout = wake > now ? (int)(wake - now) + 1 : 0;
        }
        while (wl_display_prepare_read(p.display) != 0) wl_display_dispatch_pending(p.display);
        wl_display_flush(p.display);
        struct pollfd fds[2] = {{wl_display_get_fd(p.display), POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
        /* An interrupted poll, as when SIGUSR1 arrives, is not an error; a later pass reads the
           pipe. */
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
            wl_display_cancel_read(p.display);
            return 1;
        }
        /* With input the prepared read is completed, otherwise it must be cancelled before the
           next prepare. */
        if (fds[0].revents & POLLIN) {
            if (wl_display_read_events(p.display) < 0) return 1;
        } else {
            wl_display_cancel_read(p.display);
        }
        /* A closed compositor connection ends the client. */
        if (fds[0].revents & (POLLHUP | POLLERR)) return 1;
        if (fds[1].revents & POLLIN) {
            char byte;
            /* One byte per signal, one toggle each. */
            if (read(wake_pipe[0], &byte, 1) == 1) toggle_a(&p);
        }
        /* Events read above reach the listeners here. */
        if (wl_display_dispatch_pending(p.display) < 0) return 1;
        /* Benchmark drawing follows dispatch, so a frame callback just received frees the next
           frame in the same pass. */
        if (p.bench) bench_tick(&p, &next_frame, &next_marker);
    }
}
