// The connection pool under every driver: a bounded set of connections of
// one engine, lent out one at a time to a statement or a transaction.
//
// - At most `max_connections` are open (opening ones included); a caller
//   that finds none free waits in line, first come first served, up to the
//   acquire timeout, which covers opening a new connection too.
// - An idle connection is checked (`is_alive`, no round trip) before it is
//   lent; one that fails is closed and another taken or opened.
// - A returned connection goes back only clean (`make_clean`: nothing left
//   open on it, nothing broken) and younger than the maximum lifetime;
//   otherwise it is closed and its place freed. A holder that knows its
//   connection is broken discards it instead.
// - Idle connections past the idle timeout or the lifetime are closed
//   lazily, when the pool is used: there is no maintenance thread.
// - `close` refuses new work at once, fails every waiter, closes the idle
//   connections and waits for the lent ones to come back; `close_nowait`
//   does the same without waiting (lent ones close when they come back).
//
// Conn must provide `bool is_alive()` and `bool make_clean()`; destroying
// a Conn closes it. Ages and idle times read the library clock (a FakeClock
// moves them); waits use the real steady clock.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "database/sql_cause.hpp"

namespace zelk::sql {

struct PoolOptions {
    std::size_t max_connections = 10;
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::milliseconds idle_timeout{600'000};
    std::chrono::milliseconds max_lifetime{1'800'000};
    bool test_before_acquire = true;
};

template <class Conn>
class ConnPool : public std::enable_shared_from_this<ConnPool<Conn>> {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    // Opens one connection, giving up by the deadline.
    using Opener = std::function<Outcome<std::unique_ptr<Conn>>(Deadline deadline)>;

    // A lent connection; going out of scope gives it back.
    class Lease {
    public:
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&& o) noexcept {
            if (this != &o) {
                give_back();
                pool_ = std::move(o.pool_);
                conn_ = std::move(o.conn_);
                created_ = o.created_;
                fresh_ = o.fresh_;
            }
            return *this;
        }
        ~Lease() { give_back(); }

        Conn& operator*() const noexcept { return *conn_; }
        Conn* operator->() const noexcept { return conn_.get(); }

        // Whether the pool opened the connection for this lease, rather
        // than lending one that served before.
        bool fresh() const noexcept { return fresh_; }

        // Closes the connection instead of giving it back.
        void discard() {
            if (!conn_) return;
            conn_.reset();
            pool_->forget();
        }

    private:
        friend class ConnPool;
        Lease(std::shared_ptr<ConnPool> pool, std::unique_ptr<Conn> conn, clock::SteadyTime created,
              bool fresh = false)
            : pool_(std::move(pool)), conn_(std::move(conn)), created_(created), fresh_(fresh) {}
        void give_back() noexcept {
            if (conn_) pool_->release(std::move(conn_), created_);
        }

        std::shared_ptr<ConnPool> pool_;
        std::unique_ptr<Conn> conn_;
        clock::SteadyTime created_;
        bool fresh_ = false;
    };

    static std::shared_ptr<ConnPool> create(PoolOptions options, Opener open) {
        return std::shared_ptr<ConnPool>(new ConnPool(options, std::move(open)));
    }

    ConnPool(const ConnPool&) = delete;
    ConnPool& operator=(const ConnPool&) = delete;
    ~ConnPool() = default;

    Outcome<Lease> acquire() { return acquire(std::chrono::steady_clock::now() + options_.acquire_timeout); }

    // The same by a deadline of the caller's own.
    Outcome<Lease> acquire(Deadline deadline) {
        std::vector<std::unique_ptr<Conn>> to_close;  // closed after the lock is released
        std::unique_lock lk(mu_);
        if (is_closed()) return fixed(kPoolClosed);
        reap_locked(clock::steady_now(), to_close);
        if (waiters_.empty()) {
            while (!idle_.empty()) {
                Idle e = std::move(idle_.back());
                idle_.pop_back();
                if (options_.test_before_acquire && !e.conn->is_alive()) {
                    to_close.push_back(std::move(e.conn));
                    --size_;
                    continue;
                }
                return Lease(this->shared_from_this(), std::move(e.conn), e.created);
            }
            if (size_ < options_.max_connections) {
                ++size_;
                lk.unlock();
                return open_reserved(deadline);
            }
        }
        Waiter w;
        waiters_.push_back(&w);
        bool served = w.cv.wait_until(lk, deadline, [&] { return w.done; });
        if (!served) {
            waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
            return fixed(kPoolTimedOut);
        }
        if (w.refused) return fixed(kPoolClosed);
        if (w.conn) {
            if (!options_.test_before_acquire || w.conn->is_alive())
                return Lease(this->shared_from_this(), std::move(w.conn), w.created);
            // Its place is ours: open a fresh one in it.
            to_close.push_back(std::move(w.conn));
        }
        lk.unlock();
        return open_reserved(deadline);
    }

    void close() {
        close_nowait();
        std::unique_lock lk(mu_);
        drained_.wait(lk, [&] { return size_ == 0; });
    }

    void close_nowait() {
        std::deque<Idle> idle;
        {
            std::lock_guard lk(mu_);
            closed_.store(true, std::memory_order_seq_cst);
            for (Waiter* w : waiters_) {
                w->refused = true;
                w->done = true;
                w->cv.notify_one();
            }
            waiters_.clear();
            size_ -= idle_.size();
            idle.swap(idle_);
            if (size_ == 0) drained_.notify_all();
        }
        // `idle` closes its connections here, outside the lock.
    }

    bool is_closed() const noexcept { return closed_.load(std::memory_order_acquire); }

    // Open connections (lent, idle and opening), idle ones and callers in line, for tests.
    std::size_t size() const {
        std::lock_guard lk(mu_);
        return size_;
    }
    std::size_t idle_count() const {
        std::lock_guard lk(mu_);
        return idle_.size();
    }
    std::size_t waiting() const {
        std::lock_guard lk(mu_);
        return waiters_.size();
    }

private:
    struct Idle {
        std::unique_ptr<Conn> conn;
        clock::SteadyTime created;
        clock::SteadyTime last_used;
    };
    struct Waiter {
        std::condition_variable cv;
        std::unique_ptr<Conn> conn;  // handed over by a release
        clock::SteadyTime created{};
        bool refused = false;        // the pool closed
        bool done = false;           // conn, a place to open one in, or refused
    };

    ConnPool(PoolOptions options, Opener open) : options_(options), open_(std::move(open)) {}

    static bool older_than(clock::SteadyTime now, clock::SteadyTime since, std::chrono::milliseconds limit) {
        return now > since && now - since > limit;
    }

    // Opens a connection in a place already counted in size_.
    Outcome<Lease> open_reserved(Deadline deadline) {
        auto opened = open_(deadline);
        std::unique_ptr<Conn> late;  // closed after the lock is released
        std::lock_guard lk(mu_);
        if (!opened) {
            forget_locked();
            return std::unexpected(std::move(opened.error()));
        }
        if (is_closed()) {
            late = std::move(*opened);
            forget_locked();
            return fixed(kPoolClosed);
        }
        return Lease(this->shared_from_this(), std::move(*opened), clock::steady_now(), true);
    }

    void release(std::unique_ptr<Conn> conn, clock::SteadyTime created) noexcept {
        const auto now = clock::steady_now();
        bool keep = !is_closed() && !older_than(now, created, options_.max_lifetime) && conn->make_clean();
        std::vector<std::unique_ptr<Conn>> to_close;
        std::lock_guard lk(mu_);
        if (!keep || is_closed()) {
            to_close.push_back(std::move(conn));
            forget_locked();
            return;
        }
        if (!waiters_.empty()) {
            Waiter* w = waiters_.front();
            waiters_.pop_front();
            w->conn = std::move(conn);
            w->created = created;
            w->done = true;
            w->cv.notify_one();
            return;
        }
        idle_.push_back(Idle{std::move(conn), created, now});
        reap_locked(now, to_close);
    }

    // A lent connection was closed by its holder.
    void forget() {
        std::lock_guard lk(mu_);
        forget_locked();
    }

    // One place fewer: the first waiter, if any, may open a connection in it.
    void forget_locked() {
        --size_;
        if (!is_closed() && !waiters_.empty() && size_ < options_.max_connections) {
            Waiter* w = waiters_.front();
            waiters_.pop_front();
            ++size_;
            w->done = true;
            w->cv.notify_one();
        }
        if (size_ == 0) drained_.notify_all();
    }

    void reap_locked(clock::SteadyTime now, std::vector<std::unique_ptr<Conn>>& to_close) {
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (older_than(now, it->last_used, options_.idle_timeout) ||
                older_than(now, it->created, options_.max_lifetime)) {
                to_close.push_back(std::move(it->conn));
                it = idle_.erase(it);
                forget_locked();
            } else {
                ++it;
            }
        }
    }

    const PoolOptions options_;
    const Opener open_;
    mutable std::mutex mu_;
    std::condition_variable drained_;
    std::deque<Idle> idle_;        // most recently returned last
    std::deque<Waiter*> waiters_;  // in arrival order
    std::size_t size_ = 0;
    std::atomic<bool> closed_{false};
};

}  // namespace zelk::sql
