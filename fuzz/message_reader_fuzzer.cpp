// The framed-message reader that every channel shares: any byte stream,
// with receive buffers from header-only to roomy. Each dispatched message
// must fit the buffer and follow its header on the stream; the reader must
// end exactly once, at the stream's end.
#include <cstdlib>

#include "kova_fuzz_support.h"
#include "kova_logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kova_fuzz::private_environment(KOVA_DEBUG_LEVEL_CRITICAL);
    if (size < 1) return 0;
    // The first byte picks the body room: 0 to 1020 bytes in steps of 4.
    const size_t body_capacity = size_t(data[0]) * 4;
    ++data;
    --size;

    size_t consumed = 0;  // bytes the messages seen so far take on the stream
    size_t dispatched = 0;
    int ends = 0;
    kova_message_reader_handlers handlers;
    handlers.on_header = [&](const __KOVA_MESSAGE_HEADER& header) {
        consumed += KOVA_MESSAGE_HEADER_SIZE;
        if (consumed > size) std::abort();
        consumed += header.message_length;
    };
    handlers.dispatch = [&](const __KOVA_MESSAGE_HEADER& header, uint8_t* body) {
        if (header.message_length > body_capacity || consumed > size) std::abort();
        // The body must be the bytes that followed the header on the stream.
        const uint8_t* expected = data + consumed - header.message_length;
        for (size_t i = 0; i < header.message_length; ++i)
            if (body[i] != expected[i]) std::abort();
        ++dispatched;
    };
    handlers.on_error = [&](const boost::system::error_code&) { ++ends; };
    kova_fuzz::read_stream(data, size, KOVA_MESSAGE_HEADER_SIZE + body_capacity, handlers);
    if (ends != 1) std::abort();
    return 0;
}
