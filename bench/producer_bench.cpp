// What the consumer's buffer lock costs the producer: a 1920x1080 frame and a
// 64x64 dirty rectangle copied by the stream handler (which takes the lock)
// against the same rows copied bare, and how long a consumer waits for the
// lock while whole frames are being copied. Then what turning the buffer into
// an encoder picture costs: the whole 1920x1080 image against only a changed
// 64x64 rectangle (NV12, as x264 takes it).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "display_capture_producer.h"
#include "kova_server_core_encoder.h"
#include "kova_virtual_platform.h"
#include "server_header.h"

namespace {

// The screen size for every surface, copy and picture here. bare_copy steps rows by WIDTH*4 bytes,
// so it only fits buffers that are WIDTH pixels wide.
constexpr size_t WIDTH = 1920;
constexpr size_t HEIGHT = 1080;

// A 1920x1080 BGRA surface of one colour. Its lock and unlock return OK and do nothing, so the
// handler's timing holds the copy and the consumer lock only.
class solid_surface : public kova_surface {
public:
    solid_surface() : m_pixels(WIDTH * HEIGHT, 0xFF336699) {}
    int lock() override { return KOVA_PLATFORM_OK; }
    int unlock() override { return KOVA_PLATFORM_OK; }
    // The rows are packed with no padding, which matches bytes_per_row: 1920*4 = 7680 bytes.
    const uint8_t* base_address() const override { return reinterpret_cast<const uint8_t*>(m_pixels.data()); }
    size_t width() const override { return WIDTH; }
    size_t height() const override { return HEIGHT; }
    size_t bytes_per_row() const override { return WIDTH * 4; }
    uint32_t pixel_format() const override { return KOVA_PIXEL_FORMAT_BGRA; }

private:
    std::vector<uint32_t> m_pixels;
};

// Reports exactly one dirty rectangle, fixed when it is built.
class rect_update : public kova_stream_update {
public:
    explicit rect_update(kova_rect rect) : m_rects{rect} {}
    const std::vector<kova_rect>& dirty_rects() const override { return m_rects; }

private:
    std::vector<kova_rect> m_rects;
};

// A static virtual screen captured for one consumer; the benchmark feeds the
// handler itself, past the first whole-frame callbacks.
struct capture_fixture {
    kova_virtual_platform platform{"1920x1080"};
    std::unique_ptr<display_capture_producer> producer;
    display_capture_context_ptr capture;
    display_filemap_context_ptr filemap;
    solid_surface surface;

    capture_fixture() {
        // Motion is off, so the virtual screen never changes during a benchmark.
        platform.set_motion(false);
        producer = std::make_unique<display_capture_producer>(platform, kova_producer_role::core);
        __KOVA_DISPLAY_INFO info = {};
        producer->get_display_info(u"display_1", &info);
        producer->start_capture(u"display_1", 60, info, 1, nullptr);
        capture = producer->get_capture_context(u"display_1");
        filemap = producer->get_filemap_context(u"display_1", 1);
        rect_update nothing({0, 0, 0, 0});
        // Every warm-up callback carries a zero-size dirty rectangle.
        for (int i = 0; i < 25; ++i)
            display_stream_frame_available_handler(capture, KOVA_STREAM_STATUS_FRAME_COMPLETE, &surface, &nothing);
    }
    // The producer is released first. Without this, it would be released after the surface and the
    // filemap and capture handles, in reverse declaration order.
    ~capture_fixture() { producer.reset(); }
    // False when either context lookup came back empty. locked_copy checks it and skips instead of
    // dereferencing.
    bool ok() const { return capture && filemap; }
};

// Copies a width x height block at (x, y), row by row. Both source and destination use the WIDTH*4
// stride, so row 10 at x 0 starts at byte 10*7680 = 76800 in each.
void bare_copy(uint8_t* pixels, const uint8_t* source, size_t x, size_t y, size_t width, size_t height) {
    for (size_t row = y; row < y + height; ++row)
        std::memcpy(pixels + (row * WIDTH + x) * 4, source + row * WIDTH * 4 + x * 4, width * 4);
}

void locked_copy(benchmark::State& state, size_t side_x, size_t side_y) {
    capture_fixture fixture;
    if (!fixture.ok()) {
        state.SkipWithError("no capture");
        return;
    }
    // The rectangle starts at the origin. kova_rect takes its sides as doubles.
    rect_update update({0, 0, double(side_x), double(side_y)});
    for (auto _ : state)
        display_stream_frame_available_handler(fixture.capture, KOVA_STREAM_STATUS_FRAME_COMPLETE, &fixture.surface,
                                               &update);
    // Bytes per iteration are side_x*side_y*4: 16384 for 64x64, and 8294400 for a full frame.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(side_x * side_y * 4));
}

void unlocked_copy(benchmark::State& state, size_t side_x, size_t side_y) {
    uint8_t* buffer = nullptr;
    // Object 1 is the index the fixture passes to get_filemap_context. The copy below writes past
    // the header with no lock taken.
    display_capture_producer::open_filemap_object(1, &buffer);
    solid_surface surface;
    for (auto _ : state) {
        bare_copy(buffer + KOVA_FILEMAP_HEADER_SIZE, surface.base_address(), 0, 0, side_x, side_y);
        // Without ClobberMemory, the compiler could drop the stores, since nothing reads them.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(side_x * side_y * 4));
    display_capture_producer::close_filemap_object(1, buffer);
}

// Each size runs once through the handler and once bare, with the same byte counts, so the
// difference between the pair is the handler's cost over the plain copy.
void BM_full_frame_with_lock(benchmark::State& state) { locked_copy(state, WIDTH, HEIGHT); }
void BM_full_frame_without_lock(benchmark::State& state) { unlocked_copy(state, WIDTH, HEIGHT); }
void BM_dirty_64x64_with_lock(benchmark::State& state) { locked_copy(state, 64, 64); }
void BM_dirty_64x64_without_lock(benchmark::State& state) { unlocked_copy(state, 64, 64); }

// A consumer reading the frame header while nobody writes.
void BM_consumer_read_uncontended(benchmark::State& state) {
    capture_fixture fixture;
    uint32_t frame_bytes = 0;
    for (auto _ : state) {
        // The callback reads only the four-byte frame size, so the time measured is almost all
        // taking and releasing access.
        display_capture_producer::read_filemap_buffer(fixture.filemap, [&](const uint8_t* buffer) {
            std::memcpy(&frame_bytes, buffer + KOVA_FILEMAP_FRAME_BYTES_OFFSET, sizeof(frame_bytes));
        });
        // Keeps the read value alive, so the read is not optimised away.
        benchmark::DoNotOptimize(frame_bytes);
    }
}

// A consumer's wait for the lock while a writer copies whole frames back to
// back (the worst case: a zoomed screen at full rate).
void BM_consumer_wait_during_full_frames(benchmark::State& state) {
    capture_fixture fixture;
    // The only state shared with the writer thread. The writer checks it before every whole-frame
    // copy.
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        rect_update whole({0, 0, double(WIDTH), double(HEIGHT)});
        while (writing)
            display_stream_frame_available_handler(fixture.capture, KOVA_STREAM_STATUS_FRAME_COMPLETE,
                                                   &fixture.surface, &whole);
    });
    double total_wait_us = 0;
    double max_wait_us = 0;
    uint32_t frame_bytes = 0;
    for (auto _ : state) {
        // The start time is taken before the call and the end time inside the callback, so each
        // sample spans the wait for access plus the call itself.
        auto asked = std::chrono::steady_clock::now();
        display_capture_producer::read_filemap_buffer(fixture.filemap, [&](const uint8_t* buffer) {
            auto got = std::chrono::steady_clock::now();
            double wait_us = std::chrono::duration<double, std::micro>(got - asked).count();
            total_wait_us += wait_us;
            max_wait_us = std::max(max_wait_us, wait_us);
            std::memcpy(&frame_bytes, buffer + KOVA_FILEMAP_FRAME_BYTES_OFFSET, sizeof(frame_bytes));
        });
        benchmark::DoNotOptimize(frame_bytes);
        std::this_thread::sleep_for(std::chrono::microseconds(500));  // a consumer paced below the writer
    }
    // The writer is stopped and joined before the fixture it uses is destroyed at the end of the
    // function.
    writing = false;
    writer.join();
    // This is the mean over the fixed 200 iterations. max_wait_us keeps the single worst wait.
    state.counters["mean_wait_us"] = total_wait_us / double(state.iterations());
    state.counters["max_wait_us"] = max_wait_us;
}

// A client showing the 1920x1080 display with an NV12 encoder picture.
struct picture_fixture {
    std::shared_ptr<__KOVA_CLIENT_CONTEXT> client = std::make_shared<__KOVA_CLIENT_CONTEXT>();
    kova_encode_context_ptr picture;
    solid_surface surface;

    picture_fixture() {
        // The aligned sizes aw and ah equal the display size, so no padding is added.
        client->m_display_info.width = client->m_display_info.aw = int32_t(WIDTH);
        client->m_display_info.height = client->m_display_info.ah = int32_t(HEIGHT);
        client->m_display_info.pixelbytes = 4;
        client->m_pix_fmt = KOVA_PIX_FMT_NV12;
        // The picture is built from the client's settings, so the size, pixel bytes and format
        // must be set before this call.
        picture = kova_server_core_proc_manager_create_encode_context(client);
    }
};

void BM_convert_whole_frame(benchmark::State& state) {
    picture_fixture fixture;
    for (auto _ : state) {
        kova_proc_manager_convert_picture(fixture.client, fixture.picture.get(), fixture.surface.base_address());
        benchmark::ClobberMemory();
    }
}

void BM_convert_dirty_64x64(benchmark::State& state) {
    picture_fixture fixture;
    // One 64x64 rectangle starting at (901, 499), away from the frame's origin.
    const std::vector<kova_pixel_rect> changed = {{901, 499, 64, 64}};
    for (auto _ : state) {
        kova_proc_manager_convert_picture_rects(fixture.client, fixture.picture.get(), fixture.surface.base_address(),
                                                changed);
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_convert_whole_frame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_convert_dirty_64x64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_full_frame_with_lock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_full_frame_without_lock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_dirty_64x64_with_lock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_dirty_64x64_without_lock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_consumer_read_uncontended);
// The count is fixed at 200 because each iteration also sleeps 500 µs, so a run takes at least 100
// ms.
BENCHMARK(BM_consumer_wait_during_full_frames)->Iterations(200)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
