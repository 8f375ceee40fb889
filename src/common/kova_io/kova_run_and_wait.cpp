#include "kova_run_and_wait.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>

namespace {

// Who runs the function: the loop's task or the waiter, whoever claims it first.
struct run_state {
    std::mutex lock;
    std::condition_variable changed;
    bool claimed = false;
    bool finished = false;
};

bool claim(run_state& state) {
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.claimed) return false;
    state.claimed = true;
    return true;
}

void finish(run_state& state) {
    std::lock_guard<std::mutex> guard(state.lock);
    state.finished = true;
    state.changed.notify_all();
}

}  // namespace

bool kova_run_and_wait(boost::asio::io_context& io, const std::function<void()>& fn,
                       std::chrono::milliseconds timeout) {
    if (io.get_executor().running_in_this_thread() || io.stopped()) {
        fn();
        return true;
    }
    auto state = std::make_shared<run_state>();
    // The task holds only the state: a withdrawn task that runs late finds it claimed and leaves `fn` alone.
    const std::function<void()>* function = &fn;
    boost::asio::post(io, [state, function] {
        if (!claim(*state)) return;
        (*function)();
        finish(*state);
    });
    const auto deadline = timeout == KOVA_WAIT_FOREVER ? std::chrono::steady_clock::time_point::max()
                                                       : std::chrono::steady_clock::now() + timeout;
    // Polled: a loop stopped without running the task would never signal.
    constexpr auto poll = std::chrono::milliseconds(50);
    std::unique_lock<std::mutex> guard(state->lock);
    while (!state->finished) {
        auto now = std::chrono::steady_clock::now();
        if (!state->claimed && (io.stopped() || now >= deadline)) {
            state->claimed = true;
            if (now >= deadline && !io.stopped()) return false;
            guard.unlock();
            fn();
            return true;
        }
        auto wake = deadline - now < poll ? deadline : now + poll;
        state->changed.wait_until(guard, wake);
    }
    return true;
}
