// A readers-writer lock over a value that can be poisoned: a writer whose
// scope is left by an exception marks it, and the mark stays. `read_safe` and
// `write_safe` report a poisoned lock as a ZELKLockError instead of handing
// out a guard.
#pragma once

#include <exception>
#include <expected>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <atomic>

#include "core/error.hpp"

namespace zelk {

class ZELKLockError {
public:
    ZELKLockError(std::string context, bool is_poisoned) : context_(std::move(context)), poisoned_(is_poisoned) {}
    static ZELKLockError create_poisoned(std::string context) { return {std::move(context), true}; }
    static ZELKLockError create_from_context(std::string context) { return {std::move(context), false}; }

    const std::string& context() const noexcept { return context_; }
    bool is_poisoned() const noexcept { return poisoned_; }

    // "Lock poisoned during acquisition: <context>" or
    // "Lock acquisition failed: <context>".
    std::string display() const;
    // `ZELKLockError { context: "<quoted>", is_poisoned: true }`
    std::string debug() const;
    // InvalidState("Lock error: " + display()).
    ZELKError to_error() const;

private:
    std::string context_;
    bool poisoned_;
};

template <class T>
class RwLock {
public:
    RwLock() = default;
    explicit RwLock(T value) : value_(std::move(value)) {}
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    class ReadGuard {
    public:
        explicit ReadGuard(const RwLock& l) : lock_(&l) { l.mu_.lock_shared(); }
        ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        ReadGuard(const ReadGuard&) = delete;
        ReadGuard& operator=(const ReadGuard&) = delete;
        ReadGuard& operator=(ReadGuard&&) = delete;
        ~ReadGuard() {
            if (lock_) lock_->mu_.unlock_shared();
        }
        const T& operator*() const noexcept { return lock_->value_; }
        const T* operator->() const noexcept { return &lock_->value_; }

    private:
        const RwLock* lock_;
    };

    class WriteGuard {
    public:
        explicit WriteGuard(RwLock& l) : lock_(&l), exceptions_(std::uncaught_exceptions()) { l.mu_.lock(); }
        WriteGuard(WriteGuard&& o) noexcept
            : lock_(std::exchange(o.lock_, nullptr)), exceptions_(o.exceptions_) {}
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;
        WriteGuard& operator=(WriteGuard&&) = delete;
        ~WriteGuard() {
            if (!lock_) return;
            // Left by an exception: the data may be half-changed.
            if (std::uncaught_exceptions() > exceptions_) lock_->poisoned_.store(true, std::memory_order_release);
            lock_->mu_.unlock();
        }
        T& operator*() const noexcept { return lock_->value_; }
        T* operator->() const noexcept { return &lock_->value_; }

    private:
        RwLock* lock_;
        int exceptions_;
    };

    // Plain access, poisoned or not (the data stays as the failed writer left it).
    ReadGuard read() const { return ReadGuard(*this); }
    WriteGuard write() { return WriteGuard(*this); }

    // The value without taking the lock, for a reader whose own higher lock
    // already keeps every writer of this one out (the router's tree map over
    // the nodes of its trees). Anything else takes the lock.
    const T& unlocked_value() const noexcept { return value_; }

    bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
    // Marks the lock as a failed writer would (tests, and writers that fail
    // without an exception).
    void poison() noexcept { poisoned_.store(true, std::memory_order_release); }

private:
    mutable std::shared_mutex mu_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

// Takes read access; on a poisoned lock releases it at once and reports it.
template <class T>
std::expected<typename RwLock<T>::ReadGuard, ZELKLockError> read_safe(const RwLock<T>& lock,
                                                                      std::string_view context) {
    typename RwLock<T>::ReadGuard g = lock.read();
    if (lock.is_poisoned()) return std::unexpected(ZELKLockError::create_poisoned(std::string(context)));
    return g;
}

template <class T>
std::expected<typename RwLock<T>::WriteGuard, ZELKLockError> write_safe(RwLock<T>& lock, std::string_view context) {
    typename RwLock<T>::WriteGuard g = lock.write();
    if (lock.is_poisoned()) return std::unexpected(ZELKLockError::create_poisoned(std::string(context)));
    return g;
}

}  // namespace zelk
