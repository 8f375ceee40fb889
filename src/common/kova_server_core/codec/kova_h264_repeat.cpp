/*
 * Rewrites an H.264 Annex B stream so that repeat pictures can be written between the encoder's
 * own. take_packet splits each packet into NAL units, unescapes them, and uses the sequence and
 * picture parameters to check that the stream keeps to a narrow form: CAVLC, picture order type 2,
 * one reference frame, frames only. It then shifts each slice's frame_num by the number of repeats
 * inserted since the last IDR. make_repeat writes a P slice that skips every macroblock, numbered
 * one past the last reference frame, and raises that offset. Packets must reach take_packet in
 * stream order, parameters before slices; once a unit fails the checks, packets pass through
 * untouched.
 */
#include "kova_h264_repeat.h"

#include "kova_logger.h"

namespace {

// NAL unit types, from the low five bits of the header byte; units of other types are re-escaped
// by take_packet without being parsed.
enum : int {
    NAL_SLICE = 1,
    NAL_IDR = 5,
    NAL_SPS = 7,
    NAL_PPS = 8,
};

constexpr uint32_t SLICE_TYPE_P_ALL = 5;  // P, and every slice of the picture is P

// Reads bits of an RBSP, most significant first; reading past the end sets failed().
class bit_reader {
public:
    explicit bit_reader(const std::vector<uint8_t>& data) : m_data(data) {}
    uint32_t bit() {
        if (m_position >= m_data.size() * 8) {
            m_failed = true;
            return 0;
        }
        uint32_t value = (m_data[m_position / 8] >> (7 - m_position % 8)) & 1;
        ++m_position;
        return value;
    }
    uint32_t bits(unsigned count) {
        uint32_t value = 0;
        for (unsigned i = 0; i < count; ++i) value = (value << 1) | bit();
        return value;
    }
    // Exp-Golomb: count leading zeros, then read that many more bits; e.g. 00101 has 2 zeros and
    // suffix 01, giving 3 + 1 = 4. More than 31 zeros, or running off the end (where bit() keeps
    // returning 0), fails and yields 0.
    uint32_t ue() {
        unsigned zeros = 0;
        while (bit() == 0) {
            if (m_failed || ++zeros > 31) {
                m_failed = true;
                return 0;
            }
        }
        return zeros ? ((1u << zeros) - 1 + bits(zeros)) : 0;
    }
    // Odd codes map to positive values and even codes to negative ones: 3 gives 2, 4 gives -2.
    int32_t se() {
        const uint32_t value = ue();
        return (value & 1) ? int32_t((value + 1) / 2) : -int32_t(value / 2);
    }
    size_t position() const { return m_position; }
    bool failed() const { return m_failed; }

private:
    // Only a reference: the vector must outlive the reader.
    const std::vector<uint8_t>& m_data;
    size_t m_position = 0;
    bool m_failed = false;
};

// Builds an RBSP most significant bit first; a zero byte is appended at each byte boundary and one
// bits are ORed into it.
class bit_writer {
public:
    void bit(uint32_t value) {
        if (m_count % 8 == 0) m_data.push_back(0);
        if (value) m_data.back() |= uint8_t(0x80 >> (m_count % 8));
        ++m_count;
    }
    void bits(uint32_t value, unsigned count) {
        for (unsigned i = count; i > 0; --i) bit((value >> (i - 1)) & 1);
    }
    // e.g. ue(3): coded 4 is the three bits 100, so length is 2 and the output is 00 then 100, the
    // inverse of bit_reader::ue.
    void ue(uint32_t value) {
        const uint64_t coded = uint64_t(value) + 1;
        unsigned length = 0;
        while ((coded >> length) > 1) ++length;
        bits(0, length);
        bits(uint32_t(coded), length + 1);
    }
    // se(2) writes ue(3) and se(-2) writes ue(4), matching bit_reader::se.
    void se(int32_t value) { ue(value > 0 ? uint32_t(2 * value - 1) : uint32_t(-2 * value)); }
    // rbsp_trailing_bits: a one, then zeros to the byte boundary.
    void trailing() {
        bit(1);
        while (m_count % 8) bit(0);
    }
    std::vector<uint8_t>& data() { return m_data; }

private:
    std::vector<uint8_t> m_data;
    size_t m_count = 0;
};

// Overwrites `count` bits at bit `position` of `data` with `value`.
void put_bits(std::vector<uint8_t>* data, size_t position, unsigned count, uint32_t value) {
    // The field keeps its width, so the rest of the slice does not move; this is how frame_num is
    // changed in place.
    for (unsigned i = 0; i < count; ++i) {
        const size_t at = position + i;
        const uint8_t mask = uint8_t(0x80 >> (at % 8));
        if ((value >> (count - 1 - i)) & 1)
            (*data)[at / 8] |= mask;
        else
            (*data)[at / 8] &= uint8_t(~mask);
    }
}

void append_nal(std::vector<uint8_t>* out, uint8_t header, const std::vector<uint8_t>& rbsp) {
    static const uint8_t start[] = {0, 0, 0, 1};
    out->insert(out->end(), start, start + sizeof start);
    out->push_back(header);
    const std::vector<uint8_t> payload = kova_h264_escape(rbsp);
    out->insert(out->end(), payload.begin(), payload.end());
}

}  // namespace

// Skips bytes before the first 00 00 01. Each unit runs to the next start code with trailing zeros
// trimmed, which also drops the extra zero of a four-byte start code. Empty units are not kept, so
// every returned unit has a header byte.
std::vector<std::vector<uint8_t>> kova_h264_split_nals(const uint8_t* data, size_t size) {
    std::vector<std::vector<uint8_t>> nals;
    size_t i = 0;
    auto at_start_code = [&](size_t at) { return at + 2 < size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1; };
    while (i < size && !at_start_code(i)) ++i;
    while (i < size) {
        const size_t begin = i + 3;
        size_t end = begin;
        while (end < size && !at_start_code(end)) ++end;
        size_t last = end;
        while (last > begin && data[last - 1] == 0) --last;  // the next start code's leading zero, trailing zeros
        if (last > begin) nals.emplace_back(data + begin, data + last);
        i = end;
    }
    return nals;
}

// Drops each 03 that follows two zeros and resets the count: 00 00 03 01 becomes 00 00 01.
std::vector<uint8_t> kova_h264_unescape(const uint8_t* data, size_t size) {
    std::vector<uint8_t> rbsp;
    rbsp.reserve(size);
    unsigned zeros = 0;
    for (size_t i = 0; i < size; ++i) {
        if (zeros >= 2 && data[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = data[i] == 0 ? zeros + 1 : 0;
        rbsp.push_back(data[i]);
    }
    return rbsp;
}

// Inverse of unescape: a 03 goes before any byte 0 to 3 that follows two zeros, so 00 00 01
// becomes 00 00 03 01.
std::vector<uint8_t> kova_h264_escape(const std::vector<uint8_t>& rbsp) {
    std::vector<uint8_t> payload;
    payload.reserve(rbsp.size() + rbsp.size() / 64 + 1);
    unsigned zeros = 0;
    for (uint8_t byte : rbsp) {
        if (zeros >= 2 && byte <= 3) {
            payload.push_back(3);
            zeros = 0;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        payload.push_back(byte);
    }
    return payload;
}

// Reads the SPS up to frame_mbs_only_flag and refuses forms a written repeat cannot follow. m_mbs
// is width times height in macroblocks, which holds because only frames are accepted.
bool kova_h264_repeater::read_sps(const std::vector<uint8_t>& rbsp) {
    bit_reader r(rbsp);
    const uint32_t profile = r.bits(8);
    r.bits(16);  // constraint flags, level
    m_sps_id = r.ue();
    // At most one entry matches, so the body runs once or not at all.
    static const uint32_t high_profiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    for (uint32_t high : high_profiles) {
        if (profile != high) continue;
        const uint32_t chroma_format = r.ue();
        if (chroma_format == 3) r.bit();  // separate colour planes
        r.ue();                           // luma bit depth
        r.ue();                           // chroma bit depth
        r.bit();                          // transform bypass
        if (r.bit()) return false;        // scaling matrices: not followed here
    }
    m_log2_max_frame_num = r.ue() + 4;
    const uint32_t poc_type = r.ue();
    if (poc_type != 2) return false;  // picture order of its own: a repeat would need a place in it
    const uint32_t references = r.ue();
    r.bit();  // gaps in frame_num allowed
    const uint32_t width_mbs = r.ue() + 1;
    const uint32_t height_units = r.ue() + 1;
    const uint32_t frames_only = r.bit();
    // The cap of 16 keeps the 1u << m_log2_max_frame_num masks in range.
    if (r.failed() || references != 1 || !frames_only || m_log2_max_frame_num > 16) return false;
    m_mbs = width_mbs * height_units;
    return true;
}

// Accepts only a PPS bound to the SPS just read, with CAVLC, one slice group and no weighted
// prediction. It keeps the two flags that shape the header make_repeat writes.
bool kova_h264_repeater::read_pps(const std::vector<uint8_t>& rbsp) {
    bit_reader r(rbsp);
    m_pps_id = r.ue();
    if (r.ue() != m_sps_id) return false;
    if (r.bit()) return false;  // CABAC
    r.bit();                    // bottom field order present
    if (r.ue() != 0) return false;  // slice groups
    r.ue();                         // l0 references
    r.ue();                         // l1 references
    if (r.bit()) return false;      // weighted prediction
    r.bits(2);                      // weighted bi-prediction
    r.se();                         // initial QP
    r.se();                         // initial QS
    r.se();                         // chroma QP offset
    m_deblocking_control = r.bit();
    r.bit();  // constrained intra prediction
    m_redundant_pic_cnt = r.bit();
    return !r.failed();
}

// Rewrites frame_num modulo its range: with log2 4, frame_num 14 and offset 3 it becomes (14 + 3)
// & 15 = 1. An IDR restarts numbering, so the offset is cleared first.
bool kova_h264_repeater::read_slice(std::vector<uint8_t>* rbsp, int nal_ref_idc, bool idr, bool* changed) {
    bit_reader r(*rbsp);
    r.ue();  // first macroblock
    r.ue();  // slice type
    if (r.ue() != m_pps_id) return false;
    const size_t frame_num_at = r.position();
    const uint32_t frame_num = r.bits(m_log2_max_frame_num);
    if (r.failed()) return false;
    if (idr) m_offset = 0;
    const uint32_t mask = (1u << m_log2_max_frame_num) - 1;
    const uint32_t moved = (frame_num + m_offset) & mask;
    if (moved != frame_num) {
        put_bits(rbsp, frame_num_at, m_log2_max_frame_num, moved);
        *changed = true;
    }
    // Only reference pictures set the number a repeat follows.
    if (nal_ref_idc != 0) m_last_ref_frame_num = moved;
    m_have_picture = true;
    return true;
}

// Every unit is re-escaped into rewritten, but the packet is swapped only when a frame_num moved;
// an untouched packet keeps its own bytes.
bool kova_h264_repeater::take_packet(std::vector<uint8_t>* packet) {
    if (!m_usable) return true;
    std::vector<std::vector<uint8_t>> nals = kova_h264_split_nals(packet->data(), packet->size());
    bool changed = false;
    std::vector<uint8_t> rewritten;
    for (const std::vector<uint8_t>& nal : nals) {
        const uint8_t header = nal[0];
        const int type = header & 0x1F;
        const int ref_idc = (header >> 5) & 3;
        std::vector<uint8_t> rbsp = kova_h264_unescape(nal.data() + 1, nal.size() - 1);
        bool ok = true;
        if (type == NAL_SPS) {
            ok = m_have_sps = read_sps(rbsp);
        } else if (type == NAL_PPS) {
            ok = m_have_pps = read_pps(rbsp);
        } else if (type == NAL_SLICE || type == NAL_IDR) {
            ok = m_have_sps && m_have_pps && read_slice(&rbsp, ref_idc, type == NAL_IDR, &changed);
        }
        if (!ok) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL,
                     "H.264 stream (NAL type %d) not fit for written repeats: the encoder makes them", type);
            m_usable = false;
            return !changed;  // nothing rewritten yet is harmless; a half-rewritten packet is not
        }
        append_nal(&rewritten, header, rbsp);
    }
    if (changed) packet->swap(rewritten);
    return true;
}

// The header fields follow the order the slice syntax gives them for a CAVLC P slice with
// nal_ref_idc set; the slice data is one skip run over all m_mbs macroblocks, then trailing bits.
bool kova_h264_repeater::make_repeat(std::vector<uint8_t>* out) {
    if (!usable()) return false;
    const uint32_t mask = (1u << m_log2_max_frame_num) - 1;
    // e.g. last reference 6 with log2 4 gives 7. After ++m_offset, the encoder's next frame 7 is
    // moved to 8, so numbering stays consecutive.
    const uint32_t frame_num = (m_last_ref_frame_num + 1) & mask;
    bit_writer w;
    w.ue(0);                 // first_mb_in_slice
    w.ue(SLICE_TYPE_P_ALL);  // slice_type
    w.ue(m_pps_id);
    w.bits(frame_num, m_log2_max_frame_num);
    // Picture order type 2: nothing more to say about the order.
    if (m_redundant_pic_cnt) w.ue(0);
    w.bit(0);  // num_ref_idx_active_override_flag: the picture parameters' count
    w.bit(0);  // ref_pic_list_modification_flag_l0
    w.bit(0);  // adaptive_ref_pic_marking_mode_flag: sliding window
    w.se(0);   // slice_qp_delta
    if (m_deblocking_control) w.ue(1);  // disable_deblocking_filter_idc: an exact copy
    w.ue(m_mbs);                        // mb_skip_run: every macroblock
    w.trailing();
    out->clear();
    append_nal(out, uint8_t((1 << 5) | NAL_SLICE), w.data());  // nal_ref_idc 1
    // Chains repeats: another repeat right after takes frame_num 8.
    m_last_ref_frame_num = frame_num;
    ++m_offset;
    return true;
}
