// Helpers of the video tests: clients with a display of a given size, a BGRA
// test pattern, PSNR, PNG reading, and the log of the test's own folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server_header.h"
#include "test_support.h"

namespace kova_video_test {

// A client (not registered) showing a display of width x height, 4 bytes a pixel.
std::shared_ptr<__KOVA_CLIENT_CONTEXT> make_client(int width, int height, uint32_t encode_mode);

// B, G, R, A pixels: gradients, coloured bars and a dark box whose place moves with `phase`.
std::vector<uint8_t> bgra_pattern(int width, int height, int phase = 0);
// The same picture as packed R, G, B.
std::vector<uint8_t> rgb_of_bgra(const std::vector<uint8_t>& bgra);
// PSNR in dB of two equally sized 8-bit pictures.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
// Reads an 8-bit RGB PNG; false when it cannot.
bool read_png_rgb(const std::string& path, std::vector<uint8_t>* rgb, int* width, int* height);

// Logs go to a folder of the test's own at level VERB; log_count reads them back.
class video_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string log_text() const;
    size_t log_count(const std::string& needle) const;

    kova_test::temp_dir m_dir;
};

}  // namespace kova_video_test
