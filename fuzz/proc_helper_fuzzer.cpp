// The proc channel at the display helper's end: any stream from the core
// (display info, list and buffer requests, capture starts and stops with any
// name and file map id, display-settings changes, messages of any id, type
// and length) through the real session's reader handlers, on the virtual
// platform's two screens. The session's answers go to a socket that is not
// connected, whose first failed write ends the session as it would.
#include <cstdlib>

#include <boost/asio/io_context.hpp>

#include "display_capture_client_session.h"
#include "display_capture_server.h"
#include "kova_fuzz_support.h"
#include "kova_logger.h"
#include "kova_platform.h"

namespace {

struct helper {
    helper() {
        kova_fuzz::private_environment(KOVA_DEBUG_LEVEL_CRITICAL);
        setenv("KOVA_VIRTUAL_SCREENS", "1920x1080,1440x900@2", 1);
        producer = std::make_shared<display_capture_producer>(kova_platform_get(), kova_producer_role::helper);
        server = std::make_unique<display_capture_server>([](uint32_t) {}, producer);
    }
    std::shared_ptr<display_capture_producer> producer;
    std::unique_ptr<display_capture_server> server;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static helper process;
    boost::asio::io_context io_context;
    auto session = std::make_shared<display_capture_client_session>(process.server.get(), io_context, 1, process.producer);
    kova_fuzz::read_stream(data, size, KOVA_MESSAGE_HEADER_SIZE + KOVA_PROC_RECEIVE_BODY_CAPACITY, session->reader_handlers());
    io_context.run();  // the queued answers, and the session's end
    session->close();  // stops the captures it started
    return 0;
}
