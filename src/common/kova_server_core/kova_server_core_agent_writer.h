// The writer of one end of the agent channel: whole messages, one after the
// other, on the event loop that owns the socket. Both the server's agent
// manager and the agent's connector write through it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "kova_server_core_message.h"

class kova_agent_write_queue : public std::enable_shared_from_this<kova_agent_write_queue> {
public:
    using completion = std::function<void(const boost::system::error_code&)>;

    // `on_complete` runs after every write, with its result.
    kova_agent_write_queue(boost::asio::ip::tcp::socket& socket, completion on_complete)
        : m_socket(socket), m_on_complete(std::move(on_complete)) {}

    // Event loop only. Queues the message behind the others; `done`, when
    // given, runs once with the result of this message's write (operation
    // aborted when the queue is cleared first).
    void push(kova_message message, completion done = nullptr) {
        m_queue.push_back({std::move(message), std::move(done)});
        if (!m_writing) write_next();
    }

    // Event loop only. Drops what waits; the message on the wire finishes or fails by itself.
    void clear() {
        std::deque<entry> dropped;
        dropped.swap(m_queue);
        for (entry& waiting : dropped)
            if (waiting.done) waiting.done(boost::asio::error::operation_aborted);
    }

private:
    struct entry {
        kova_message message;
        completion done;
    };

    void write_next() {
        if (m_queue.empty()) {
            m_writing = false;
            return;
        }
        m_writing = true;
        auto current = std::make_shared<entry>(std::move(m_queue.front()));
        m_queue.pop_front();
        auto self = shared_from_this();
        boost::asio::async_write(m_socket, boost::asio::buffer(current->message.data.get(), current->message.size),
                                 [self, current](const boost::system::error_code& error, size_t) {
                                     if (self->m_on_complete) self->m_on_complete(error);
                                     if (current->done) current->done(error);
                                     // The connection is broken: what waits would fail the same way.
                                     if (error) self->clear();
                                     self->write_next();
                                 });
    }

    boost::asio::ip::tcp::socket& m_socket;
    completion m_on_complete;
    std::deque<entry> m_queue;
    bool m_writing = false;
};
