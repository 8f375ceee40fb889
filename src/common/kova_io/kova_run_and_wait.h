// Runs a function on an event loop's thread and waits for it, the one way
// any thread hands work to a loop it does not run.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/io_context.hpp>

// No limit for kova_run_and_wait's wait.
constexpr std::chrono::milliseconds KOVA_WAIT_FOREVER = std::chrono::milliseconds::max();

// Runs `fn` once on the thread of `io` and waits for it to finish: at once
// when called on that thread, and here when the loop has stopped (nobody is
// left to race with). True when `fn` ran. When `timeout` passes first, `fn`
// is withdrawn and never runs (false); once it has started it is always
// waited for, so `fn` may use the caller's locals.
bool kova_run_and_wait(boost::asio::io_context& io, const std::function<void()>& fn,
                       std::chrono::milliseconds timeout = KOVA_WAIT_FOREVER);
