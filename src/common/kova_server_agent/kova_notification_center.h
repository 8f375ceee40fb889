// In-process notifications of the agent application: a name and a copy of
// the bytes that go with it. Observers run on the thread that posts, which
// for the agent connector is its network thread; an observer that needs the
// main thread hands the work over itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class kova_notification_center {
public:
    using observer = std::function<void(const std::string& name, const std::vector<uint8_t>& bytes)>;

    // The application's own centre.
    static kova_notification_center& default_center();

    // Calls `callback` for every notification posted under `name` from now
    // on; the token removes it again.
    uint64_t add_observer(const std::string& name, observer callback);
    void remove_observer(uint64_t token);
    // Calls the observers of `name` in the order they were added, on this
    // thread. Observers may add or remove observers meanwhile.
    void post(const std::string& name, const std::vector<uint8_t>& bytes = {});

private:
    struct entry {
        std::string name;
        observer callback;
    };
    std::mutex m_lock;
    std::map<uint64_t, entry> m_observers;
    uint64_t m_next_token = 1;
};
