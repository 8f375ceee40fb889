// The registry of device clients: the connection manager's list of clients
// and the one lock that guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <list>
#include <mutex>
#include <vector>

#include "kova_server_core_client.h"

// Lock order: the registry lock is taken only in here, and while it is held
// nothing is taken but a client's target lock (registry, then target). No
// holder of the registry lock waits for a thread or calls out of the core, so
// any thread (a connect thread too) may wait for it.
class kova_client_registry {
public:
    // A test on one client; where it runs under the registry lock it may take
    // that client's target lock and nothing else.
    using match_fn = std::function<bool(const kova_client_ptr&)>;

    void add(const kova_client_ptr& client);
    // Takes the first client out; null when none is listed.
    kova_client_ptr pop_front();
    bool contains(const kova_client_ptr& client) const;
    // The listed clients as they are now, in the order they were added.
    std::vector<kova_client_ptr> snapshot() const;
    // The first listed client that `match` accepts, or null.
    kova_client_ptr find_if(const match_fn& match) const;
    // Calls `visit` for each client that was in one of `states` as the list
    // was walked, in list order, after the lock is released: `visit` may
    // start or stop threads and ask the registry again.
    void for_each_in_state(std::initializer_list<int16_t> states,
                           const std::function<void(const kova_client_ptr&)>& visit) const;
    // Takes out, in one step, the first `most` listed clients that `match`
    // accepts and returns them in list order.
    std::vector<kova_client_ptr> unlink_if(const match_fn& match,
                                           std::size_t most = std::numeric_limits<std::size_t>::max());
    // Runs `claim` under the registry lock unless a listed client matches
    // `blocker`, so that a check and what it allows are one step (of two
    // clients claiming at once, one wins); true when `claim` ran. `claim`
    // may take target locks only.
    bool claim_unless(const match_fn& blocker, const std::function<void()>& claim);

private:
    mutable std::mutex m_lock;
    std::list<kova_client_ptr> m_clients;
};
