/*
 * Runs an io_context on its own thread. The work guard keeps run() from returning while the loop
 * is idle. stop() drops the guard and escalates to io_context::stop() once the wait runs out.
 */
#include "kova_server_core_io_loop.h"

#include "kova_logger.h"

void kova_io_loop::start() {
    m_work.emplace(m_io_context.get_executor());
    m_io_thread = std::make_unique<boost::thread>([this] {
        try {
            // An exception that escapes a handler ends run() and the thread. It is logged, and the
            // loop is not restarted.
            m_io_context.run();
        } catch (const std::exception& e) {
            KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "io service has exception: %s", e.what());
        }
    });
}

void kova_io_loop::stop(unsigned wait_ms) {
    // Dropping the guard lets run() return by itself once the queued handlers are finished.
    m_work.reset();
    if (!m_io_thread) return;
    if (!m_io_thread->try_join_for(boost::chrono::milliseconds(wait_ms))) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "io thread still busy after %u ms, stopping it",
                 wait_ms);
        m_io_context.stop();
        m_io_thread->join();
    }
    m_io_thread.reset();
}
