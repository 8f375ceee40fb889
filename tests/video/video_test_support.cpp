/*
 * Builds the inputs and checks the video tests share: a client context sized to one display and
 * not registered anywhere, a synthetic BGRA frame, the BGRA-to-RGB reordering that PSNR comparison
 * against a decoded RGB snapshot needs, and a reader for such snapshots built on libpng's
 * simplified API. video_fixture sends the logger to the test's temporary folder at verbose level,
 * and log_count searches the file named after the logger's process name with "-0.log".
 */
#include "video_test_support.h"

#include <cmath>

#include <png.h>

#include "kova_logger.h"

namespace kova_video_test {

std::shared_ptr<__KOVA_CLIENT_CONTEXT> make_client(int width, int height, uint32_t encode_mode) {
    auto client = std::make_shared<__KOVA_CLIENT_CONTEXT>();
    client->m_display_info.width = width;
    client->m_display_info.height = height;
    client->m_display_info.aw = width;
    client->m_display_info.ah = height;
    client->m_display_info.pixelbytes = 4;
    client->m_encode_mode = encode_mode;
    std::snprintf(client->m_usb_info.serial_number, sizeof client->m_usb_info.serial_number, "VIDEO-TEST");
    return client;
}

std::vector<uint8_t> bgra_pattern(int width, int height, int phase) {
    std::vector<uint8_t> pixels(size_t(width) * height * 4);
    // The modulo keeps the box's left edge in the left half, so the quarter-width box stays inside
    // the frame; phase 3 at width 640 gives x 21 to 180.
    const int box_x = (phase * 7) % (width / 2);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &pixels[(size_t(y) * width + x) * 4];
            p[0] = static_cast<uint8_t>(255 * x / width);           // B: left to right
            p[1] = static_cast<uint8_t>(255 * y / height);          // G: top to bottom
            // Red alternates every 40 columns, giving edges for the encoder to keep.
            p[2] = static_cast<uint8_t>((x / 40) % 2 ? 200 : 60);   // R: wide bars
            p[3] = 255;
            const bool in_box = x >= box_x && x < box_x + width / 4 && y >= height / 3 && y < height / 3 + height / 4;
            if (in_box) p[0] = p[1] = p[2] = 20;
        }
    }
    return pixels;
}

std::vector<uint8_t> rgb_of_bgra(const std::vector<uint8_t>& bgra) {
    std::vector<uint8_t> rgb;
    rgb.reserve(bgra.size() / 4 * 3);
    // The i + 3 bound drops a trailing partial pixel; alpha is discarded.
    for (size_t i = 0; i + 3 < bgra.size(); i += 4) {
        rgb.push_back(bgra[i + 2]);
        rgb.push_back(bgra[i + 1]);
        rgb.push_back(bgra[i]);
    }
    return rgb;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // Mismatched or empty inputs give 0 dB, so any PSNR threshold check fails.
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    const double mse = sum / double(a.size());
    // Identical pictures give 99 instead of infinity; an MSE of 65.025 gives 10 * log10(1000) = 30
    // dB.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

bool read_png_rgb(const std::string& path, std::vector<uint8_t>* rgb, int* width, int* height) {
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGB;
    // PNG_IMAGE_SIZE uses the format set just above, so the buffer holds packed 3-byte pixels.
    rgb->assign(PNG_IMAGE_SIZE(image), 0);
    const bool ok = png_image_finish_read(&image, nullptr, rgb->data(), 0, nullptr) != 0;
    *width = static_cast<int>(image.width);
    *height = static_cast<int>(image.height);
    png_image_free(&image);
    return ok;
}

void video_fixture::SetUp() {
    CVDebugSetManualLogPath(m_dir.path().c_str());
    // The level is a global, so TearDown puts it back to INFO for later tests.
    g_DebugLevel = KOVA_DEBUG_LEVEL_VERB;
}

void video_fixture::TearDown() { g_DebugLevel = KOVA_DEBUG_LEVEL_INFO; }

std::string video_fixture::log_text() const {
    return kova_test::read_text(m_dir.file(kova_logger_process_name() + "-0.log"));
}

size_t video_fixture::log_count(const std::string& needle) const {
    const std::string text = log_text();
    size_t count = 0;
    // Searching again from at + 1 counts overlapping matches: "aa" in "aaa" counts 2.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

}  // namespace kova_video_test
