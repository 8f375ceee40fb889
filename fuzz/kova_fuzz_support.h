// Helpers shared by the fuzz targets: a byte string fed to the real message
// reader as one connection's stream, work run on a component's own event
// loop, and a private data folder so that no target touches the system's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "kova_server_core_message.h"

namespace kova_fuzz {

// Runs kova_read_messages over `data` as the whole stream of one connection,
// with a receive buffer of `buffer_capacity` bytes (header included): every
// read is served from the bytes left, the first one that cannot be filled
// ends the stream as the socket's end would. Reads complete one after the
// other on the calling thread, never nested, so long streams need no deep
// stack. Returns when the reader has reported its end through on_error.
void read_stream(const uint8_t* data, size_t size, size_t buffer_capacity, kova_message_reader_handlers handlers);

// Runs `work` on the thread of `io_context` and waits for it to return.
void run_on(boost::asio::io_context& io_context, const std::function<void()>& work);

// Waits until every handler posted to `io_context` before this call has run.
inline void settle(boost::asio::io_context& io_context) { run_on(io_context, [] {}); }

// Once per process: a fresh data folder (KOVA_DATA_DIR) and log folder under
// /dev/shm (else /tmp), removed at exit, logging at `level`, and the virtual platform.
// Returns the data folder.
const std::string& private_environment(int level);

}  // namespace kova_fuzz
