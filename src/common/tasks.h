// Ownership of background tasks: every thread started through a TaskGroup is joined by it, either when a
// later task is started after it finished, or at the latest when the group is destroyed.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace korvante {

class TaskGroup {
public:
    TaskGroup() = default;
    ~TaskGroup() { joinAll(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    void spawn(std::function<void()> task) {
        std::lock_guard lock(mu_);
        reapFinishedLocked();
        auto& entry = tasks_.emplace_back();
        entry.thread = std::thread([&entry, task = std::move(task)] {
            task();
            entry.finished = true;
        });
    }

    // Waits for every task, including tasks that running tasks start meanwhile.
    void joinAll() {
        while (true) {
            std::list<Entry> taken;
            {
                std::lock_guard lock(mu_);
                if (tasks_.empty()) return;
                taken.splice(taken.end(), tasks_);
            }
            for (auto& entry : taken) entry.thread.join();
        }
    }

private:
    struct Entry {
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void reapFinishedLocked() {
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            if (it->finished) {
                it->thread.join();
                it = tasks_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mu_;
    std::list<Entry> tasks_;
};

}  // namespace korvante
