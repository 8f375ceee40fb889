// An event loop on its own thread, kept alive by a work guard until stopped.
// Each manager of the core owns one.
#pragma once

#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/thread/thread.hpp>

struct kova_io_loop {
    boost::asio::io_context m_io_context;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::unique_ptr<boost::thread> m_io_thread;

    kova_io_loop() = default;
    kova_io_loop(const kova_io_loop&) = delete;
    kova_io_loop& operator=(const kova_io_loop&) = delete;
    ~kova_io_loop() { stop(0); }

    void start();
    // Releases the work guard and waits up to `wait_ms` for the pending work to
    // finish; past that the loop is stopped outright. The thread is always
    // joined, so nothing runs on the loop once this returns; never call it from
    // the loop's own thread.
    void stop(unsigned wait_ms);
};
