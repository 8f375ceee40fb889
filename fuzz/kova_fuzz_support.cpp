/*
 * Drives the real message reader from fuzz input and sets up a private environment for each
 * target. read_stream lets kova_read_messages queue its reads instead of doing them, then serves
 * each queued read from the input bytes in turn. A read that the remaining input cannot fill
 * completes with eof. The process aborts if the reader stops asking without reporting an end
 * through on_error. private_environment makes one temporary folder per process, points the data
 * folder, platform and log path at it, and sets the debug level on every call.
 */
#include "kova_fuzz_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "kova_logger.h"
#include "kova_run_and_wait.h"

namespace kova_fuzz {

void read_stream(const uint8_t* data, size_t size, size_t buffer_capacity, kova_message_reader_handlers handlers) {
    struct pending_read {
        boost::asio::mutable_buffer buffer;
        std::function<void(const boost::system::error_code&, size_t)> done;
    };
    auto pending = std::make_shared<std::vector<pending_read>>();
    bool ended = false;
    // The target's own error handler is kept and wrapped. The wrapper records that an end was
    // reported, then calls the target's handler if there is one.
    std::function<void(const boost::system::error_code&)> on_error = std::move(handlers.on_error);
    // ended is captured by reference. This only works because every completion runs inside this
    // call, in the loop below.
    handlers.on_error = [&ended, on_error](const boost::system::error_code& error) {
        ended = true;
        if (on_error) on_error(error);
    };
    kova_read_exact_function read = [pending](boost::asio::mutable_buffer buffer,
                                              std::function<void(const boost::system::error_code&, size_t)> done) {
        // The read is only queued, not performed. Its buffer and completion wait for the loop
        // below.
        pending->push_back({buffer, std::move(done)});
    };
    kova_read_messages(std::make_shared<kova_receive_buffer>(buffer_capacity), std::move(read), std::move(handlers));
    size_t offset = 0;
    // A completion may queue the reader's next read, so the loop runs until a completion queues
    // nothing more.
    while (!pending->empty()) {
        pending_read next = std::move(pending->back());
        pending->pop_back();
        size_t wanted = next.buffer.size();
        // Example: 16 bytes wanted with 10 left gives 10 bytes copied and eof with 10. With
        // nothing left, eof comes with 0.
        size_t available = std::min(wanted, size - offset);
        if (available > 0) std::memcpy(next.buffer.data(), data + offset, available);
        offset += available;
        if (available == wanted)
            next.done(boost::system::error_code(), available);
        else
            next.done(boost::asio::error::eof, available);
    }
    if (!ended) {
        // The reader stopped asking without reporting an end: it would hang a connection.
        std::fprintf(stderr, "message reader neither read on nor reported an end\n");
        std::abort();
    }
}

void run_on(boost::asio::io_context& io_context, const std::function<void()>& work) {
    kova_run_and_wait(io_context, work);
}

const std::string& private_environment(int level) {
    // The lambda runs only on the first call, so the folder and the environment variables are set
    // once per process.
    static const std::string folder = [] {
        // In memory where the machine has it: the configuration store syncs every save to disk.
        char in_memory[] = "/dev/shm/kova_fuzz.XXXXXX";
        char on_disk[] = "/tmp/kova_fuzz.XXXXXX";
        // /dev/shm is tried first. If it cannot be used, the same template is tried under /tmp,
        // and the process aborts if both fail.
        const char* made = mkdtemp(in_memory);
        if (!made) made = mkdtemp(on_disk);
        if (!made) std::abort();
        std::string path = made;
        std::string data = path + "/data";
        std::filesystem::create_directories(data);
        setenv("KOVA_DATA_DIR", data.c_str(), 1);
        setenv("KOVA_PLATFORM", "virtual", 1);
        CVDebugSetManualLogPath(path.c_str());
        // The path is copied into a static because the atexit callback cannot capture anything.
        static std::string removed = path;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(removed, ignored);
        });
        return data;
    }();
    // Unlike the folder, the debug level is applied on every call, so each target's level takes
    // effect.
    g_DebugLevel = level;
    return folder;
}

}  // namespace kova_fuzz
