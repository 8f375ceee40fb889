// Whether the process behind the proc channel is the display helper we
// started: anyone can listen on the helper's port or name a program after it,
// and the helper's display list decides where the pen lands.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>

// True when the socket at `helper` that accepted our connection from `local`
// is held by a process of our user (or root) running the program at
// `helper_path`. Waits up to `timeout` for the helper to accept. Anything
// else logs an ERROR naming the process found and is false.
bool kova_server_core_proc_identity_peer_is_helper(const boost::asio::ip::tcp::endpoint& local,
                                                   const boost::asio::ip::tcp::endpoint& helper,
                                                   const std::string& helper_path,
                                                   std::chrono::milliseconds timeout);

// Logs an ERROR for every process listening on `port` that is not our helper
// (another user's, or another program); true when one was found.
bool kova_server_core_proc_identity_report_port_holder(uint16_t port, const std::string& helper_path);
