// Cheap repeats of an H.264 picture. The repeat rule sends the last image
// again a few times a second on a still desktop; encoding it costs the
// encoder a full analysis for a picture that does not change. Instead this
// writes the picture itself: one P slice whose every macroblock is skipped
// (a copy of the previous picture, no motion, no residual, no deblocking).
//
// The repeat is a reference picture, so it takes the next frame_num; the
// encoder does not know of it, so the frame_num of every later slice of the
// encoder's is moved on by the repeats inserted since its last IDR picture.
// That holds only for streams whose picture order follows frame_num (picture
// order count type 2: no B-frames) with one reference frame (the encoder's
// next picture then refers to the repeat, which shows its own reference), in
// CAVLC, frames only, one slice group, no weighted prediction. Any other
// stream gets no repeats from here and is encoded as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class kova_h264_repeater {
public:
    // Reads one packet of the encoder (Annex B byte stream: parameter sets,
    // slices) and moves the frame_num of its slices on by the repeats
    // inserted; *packet is rewritten when that changed anything. False when
    // the packet could not be read: repeats are then off for good.
    bool take_packet(std::vector<uint8_t>* packet);
    // A repeat of the last picture as an Annex B access unit; false when the
    // stream allows none (or nothing was taken yet).
    bool make_repeat(std::vector<uint8_t>* out);
    bool usable() const { return m_usable && m_have_sps && m_have_pps && m_have_picture; }

private:
    bool read_sps(const std::vector<uint8_t>& rbsp);
    bool read_pps(const std::vector<uint8_t>& rbsp);
    bool read_slice(std::vector<uint8_t>* rbsp, int nal_ref_idc, bool idr, bool* changed);

    bool m_usable = true;
    bool m_have_sps = false;
    bool m_have_pps = false;
    bool m_have_picture = false;
    // From the parameter sets.
    uint32_t m_sps_id = 0;
    uint32_t m_pps_id = 0;
    uint32_t m_log2_max_frame_num = 4;
    uint32_t m_mbs = 0;  // macroblocks in a picture
    bool m_deblocking_control = false;
    bool m_redundant_pic_cnt = false;
    // The frame_num of the last reference picture sent (after rewriting),
    // and how far the encoder's numbers are behind since its last IDR.
    uint32_t m_last_ref_frame_num = 0;
    uint32_t m_offset = 0;
};

// Annex B helpers, shared with the tests: NAL units of a byte stream (start
// codes removed) and the escaping of their payload.
std::vector<std::vector<uint8_t>> kova_h264_split_nals(const uint8_t* data, size_t size);
std::vector<uint8_t> kova_h264_unescape(const uint8_t* data, size_t size);
std::vector<uint8_t> kova_h264_escape(const std::vector<uint8_t>& rbsp);
