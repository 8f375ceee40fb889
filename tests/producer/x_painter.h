// Draws filled rectangles on the root window of $DISPLAY, as any X client
// would. Kept apart so that Xlib's macros stay out of the test sources.
#pragma once

struct _XDisplay;

namespace kova_test {

class x_painter {
public:
    x_painter();
    ~x_painter();
    x_painter(const x_painter&) = delete;
    x_painter& operator=(const x_painter&) = delete;

    bool ok() const { return m_display != nullptr; }
    // Fills the rectangle (root-window pixels) with 0xRRGGBB and waits until the server has drawn it.
    void fill(int x, int y, int width, int height, unsigned long rgb);

private:
    _XDisplay* m_display;
};

}  // namespace kova_test
