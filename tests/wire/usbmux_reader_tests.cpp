// The multiplexer's packet reader on its own: a scripted stream served by
// asynchronous exact reads, as a socket would.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "kova_usbmux_packet.h"

namespace {

using bytes = std::vector<uint8_t>;

// The length is taken as given rather than computed, so tests can write headers that disagree with
// the payload; the header is converted to wire order and the payload appended unchanged.
bytes packet(uint32_t length, uint32_t type, uint32_t tag, const bytes& payload) {
    const __USBMUX_HEADER wire = kova_usbmux_header_to_wire({length, KOVA_USBMUX_VERSION, type, tag});
    bytes all(sizeof(wire));
    std::memcpy(all.data(), &wire, sizeof(wire));
    all.insert(all.end(), payload.begin(), payload.end());
    return all;
}

// A well-formed packet: length is the header size plus the text, so an empty text gives a
// header-only packet.
bytes whole(uint32_t type, uint32_t tag, const std::string& text) {
    const uint32_t length = static_cast<uint32_t>(KOVA_USBMUX_HEADER_SIZE + text.size());
    return packet(length, type, tag, bytes(text.begin(), text.end()));
}

struct received {
    uint32_t type;
    uint32_t tag;
    std::string payload;
};

// Serves `stream` to exact reads, each completing later on the loop; past
// the end a read fails with eof, as a closed socket's does.
class scripted_stream {
public:
    explicit scripted_stream(bytes stream) : m_stream(std::move(stream)) {}

    // Each read copies what the caller asked for; when fewer bytes remain it copies the rest and
    // reports eof with that short size. Completion is posted to the loop, never called inline, so
    // the reader's next read is always issued from a completion handler.
    kova_read_exact_function reader() {
        return [this](boost::asio::mutable_buffer target,
                      std::function<void(const boost::system::error_code&, size_t)> done) {
            ++m_reads;
            size_t size = target.size();
            boost::system::error_code error;
            // m_offset never passes the stream size, so this subtraction cannot wrap.
            if (m_stream.size() - m_offset < size) {
                size = m_stream.size() - m_offset;
                error = boost::asio::error::eof;
            }
            if (size > 0) std::memcpy(target.data(), m_stream.data() + m_offset, size);
            m_offset += size;
            boost::asio::post(m_io, [done, error, size] { done(error, size); });
        };
    }

    void run() { m_io.run(); }
    size_t reads() const { return m_reads; }

private:
    boost::asio::io_context m_io;
    bytes m_stream;
    size_t m_offset = 0;
    size_t m_reads = 0;
};

struct outcome {
    std::vector<received> packets;
    std::vector<kova_usbmux_read_stage> errors;
};

// held is captured by the dispatch handler only, so a caller can see when the reader destroys its
// handlers; run returns once the reader stops issuing reads.
outcome read_all(scripted_stream& stream, std::shared_ptr<int> held = nullptr) {
    outcome result;
    kova_usbmux_reader_handlers handlers;
    handlers.dispatch = [&result, held](const __USBMUX_HEADER& header, const uint8_t* payload, size_t size) {
        // The payload passed on must be exactly what the header's length announces.
        EXPECT_EQ(header.length, KOVA_USBMUX_HEADER_SIZE + size);
        result.packets.push_back({header.message_type, header.tag, std::string(payload, payload + size)});
    };
    handlers.on_error = [&result](const boost::system::error_code& error, kova_usbmux_read_stage stage) {
        EXPECT_EQ(error, boost::asio::error::eof);
        result.errors.push_back(stage);
    };
    kova_read_usbmux_packets(stream.reader(), std::move(handlers));
    stream.run();
    return result;
}

TEST(UsbmuxReaderTest, HeaderFieldsAreLittleEndianOnTheWire) {
    const bytes wire = packet(0x01020304, 8, 0xA0B0C0D0, {});
    const bytes expected = {4, 3, 2, 1, 1, 0, 0, 0, 8, 0, 0, 0, 0xD0, 0xC0, 0xB0, 0xA0};
    EXPECT_EQ(wire, expected);
    const __USBMUX_HEADER back = kova_usbmux_header_from_wire(wire.data());
    EXPECT_EQ(back.length, 0x01020304u);
    EXPECT_EQ(back.version, 1u);
    EXPECT_EQ(back.message_type, 8u);
    EXPECT_EQ(back.tag, 0xA0B0C0D0u);
}

// Short headers and over-long payloads are passed over; every packet around
// them arrives whole and in order, and the end of the stream ends the reading once.
TEST(UsbmuxReaderTest, PacketsArriveInOrderAroundDroppedAndDiscardedOnes) {
    const bytes over_long(KOVA_USBMUX_MAX_PAYLOAD + 1, 'x');
    bytes stream;
    const uint32_t over_long_length = static_cast<uint32_t>(KOVA_USBMUX_HEADER_SIZE + over_long.size());
    // A normal packet, one with an empty payload, one whose length 8 is shorter than a header, one
    // whose payload exceeds the maximum by a byte, then a final normal packet.
    for (const bytes& part : {whole(8, 1, "<plist>first</plist>"), whole(1, 2, ""), packet(8, 8, 3, {}),
                              packet(over_long_length, 8, 4, over_long), whole(8, 5, "<plist>last</plist>")})
        stream.insert(stream.end(), part.begin(), part.end());
    scripted_stream source(stream);
    const outcome result = read_all(source);
    ASSERT_EQ(result.packets.size(), 3u);
    EXPECT_EQ(result.packets[0].tag, 1u);
    EXPECT_EQ(result.packets[0].payload, "<plist>first</plist>");
    EXPECT_EQ(result.packets[1].type, 1u);
    EXPECT_EQ(result.packets[1].payload, "");
    EXPECT_EQ(result.packets[2].tag, 5u);
    EXPECT_EQ(result.packets[2].payload, "<plist>last</plist>");
    ASSERT_EQ(result.errors.size(), 1u);
    // The stream ends on a packet boundary, so the failing read is the next header's.
    EXPECT_EQ(result.errors[0], kova_usbmux_read_stage::header);
    // One read per header and payload, and the over-long payload in 17 chunks of at most 64 KiB.
    EXPECT_EQ(source.reads(), 2u + 2u + 1u + (1u + 17u) + 2u + 1u);
}

TEST(UsbmuxReaderTest, AnEndInsideAPayloadIsAPayloadError) {
    bytes stream = whole(8, 1, "<plist>cut short</plist>");
    // Cutting 4 bytes leaves the header whole but the payload short, so eof arrives in the payload
    // stage and nothing is dispatched.
    stream.resize(stream.size() - 4);
    scripted_stream source(stream);
    const outcome result = read_all(source);
    EXPECT_TRUE(result.packets.empty());
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0], kova_usbmux_read_stage::payload);
}

TEST(UsbmuxReaderTest, HandlersAreReleasedWhenTheReadingEnds) {
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    scripted_stream source(whole(8, 1, "x"));
    const outcome result = read_all(source, std::move(held));
    EXPECT_EQ(result.packets.size(), 1u);
    // Once reading ends the reader drops its handlers, and with them the last owner of the shared
    // int.
    EXPECT_TRUE(watch.expired());
}

}  // namespace
