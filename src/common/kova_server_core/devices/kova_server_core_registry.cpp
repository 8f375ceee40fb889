// The registry of device clients.
#include "kova_server_core_registry.h"

#include <algorithm>

namespace {

using registry_lock = std::lock_guard<std::mutex>;

}  // namespace

// Takes the registry lock; a client added twice is listed twice, because nothing here checks for
// one already present.
void kova_client_registry::add(const kova_client_ptr& client) {
    registry_lock lock(m_lock);
    m_clients.push_back(client);
}

kova_client_ptr kova_client_registry::pop_front() {
    registry_lock lock(m_lock);
    if (m_clients.empty()) return nullptr;
    // The pointer is moved out before the node is erased, so the caller gets the reference the
    // list held.
    kova_client_ptr client = std::move(m_clients.front());
    m_clients.pop_front();
    return client;
}

bool kova_client_registry::contains(const kova_client_ptr& client) const {
    registry_lock lock(m_lock);
    // Compares shared pointers, so only the same client object matches, not another one with equal
    // contents.
    return std::find(m_clients.begin(), m_clients.end(), client) != m_clients.end();
}

std::vector<kova_client_ptr> kova_client_registry::snapshot() const {
    registry_lock lock(m_lock);
    return std::vector<kova_client_ptr>(m_clients.begin(), m_clients.end());
}

kova_client_ptr kova_client_registry::find_if(const match_fn& match) const {
    registry_lock lock(m_lock);
    auto found = std::find_if(m_clients.begin(), m_clients.end(), match);
    return found == m_clients.end() ? nullptr : *found;
}

void kova_client_registry::for_each_in_state(std::initializer_list<int16_t> states,
                                             const std::function<void(const kova_client_ptr&)>& visit) const {
    // Matches are copied under the lock and visited after it is released; a client unlinked in
    // between is still visited, because `found` holds its pointer.
    std::vector<kova_client_ptr> found;
    {
        registry_lock lock(m_lock);
        for (const kova_client_ptr& client : m_clients) {
            int16_t state = kova_server_core_client_get_client_state(client->m_target);
            if (std::find(states.begin(), states.end(), state) != states.end()) found.push_back(client);
        }
    }
    for (const kova_client_ptr& client : found) visit(client);
}

std::vector<kova_client_ptr> kova_client_registry::unlink_if(const match_fn& match, std::size_t most) {
    std::vector<kova_client_ptr> removed;
    registry_lock lock(m_lock);
    // The walk stops once `most` clients are taken. erase returns the following element, so
    // nothing is skipped; with `most` = 0 nothing is removed.
    for (auto it = m_clients.begin(); it != m_clients.end() && removed.size() < most;) {
        if (!match(*it)) {
            ++it;
            continue;
        }
        removed.push_back(std::move(*it));
        it = m_clients.erase(it);
    }
    return removed;
}

bool kova_client_registry::claim_unless(const match_fn& blocker, const std::function<void()>& claim) {
    registry_lock lock(m_lock);
    // The check and `claim` run under one hold of the lock, so no add or unlink can come between
    // them.
    if (std::any_of(m_clients.begin(), m_clients.end(), blocker)) return false;
    claim();
    return true;
}
