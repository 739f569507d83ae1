// One thread that runs the tasks given to it one after another, in order: the producer of a
// hand-off in the tests, which must stay on one thread (as the main thread is in a run) while
// the test's own thread plays the receiver and watches.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace kor::test {

class task_thread {
public:
    task_thread() : thread_([this] { loop(); }) {}
    // Runs what is still queued, then joins: whatever a task waits for must end first (a
    // test requests its run's stop before this).
    ~task_thread() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    task_thread(const task_thread&) = delete;
    task_thread& operator=(const task_thread&) = delete;

    // Any thread: queues f; its result (or exception) arrives in the future.
    template <typename F>
    auto run(F f) -> std::future<decltype(f())> {
        auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
        auto result = task->get_future();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            tasks_.emplace_back([task] { (*task)(); });
        }
        changed_.notify_all();
        return result;
    }
    // Any thread: runs f there and waits for its result.
    template <typename F>
    auto call(F f) -> decltype(f()) {
        return run(std::move(f)).get();
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> next;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
                if (tasks_.empty()) {
                    return;
                }
                next = std::move(tasks_.front());
                tasks_.pop_front();
            }
            next();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    bool closing_ = false;
    std::thread thread_;
};

}  // namespace kor::test
