/*
 * Checks what an exception does to an RwLock<int> whose guard is alive, how read_safe and
 * write_safe report it, and the texts of ZELKLockError. A writer that unwinds poisons the lock, a
 * reader does not. On a poisoned lock both wrappers return an error, while plain read() still
 * reaches the data.
 */
#include "core/rwlock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace zelk {
namespace {

// The guard is destroyed during unwinding, before the catch body, with 7 already stored in place
// of 1.
void fail_while_writing(RwLock<int>& lock) {
    try {
        auto g = lock.write();
        *g = 7;
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
}

TEST(RwLockTest, WriterLeavingByExceptionPoisons) {
    RwLock<int> lock(1);
    fail_while_writing(lock);
    EXPECT_TRUE(lock.is_poisoned());
    auto r = read_safe(lock, "total sum");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_poisoned());
    EXPECT_EQ(r.error().display(), "Lock poisoned during acquisition: total sum");
    EXPECT_EQ(r.error().to_error().display(),
              "Invalid state: Lock error: Lock poisoned during acquisition: total sum");
    // the access taken was released: a writer gets in, and the data stays as left
    EXPECT_FALSE(write_safe(lock, "again").has_value());
    EXPECT_EQ(*lock.read(), 7);
}

TEST(RwLockTest, ReaderFailureDoesNotPoison) {
    RwLock<int> lock(1);
    try {
        auto g = lock.read();
        throw std::runtime_error("reader failed");
    } catch (const std::runtime_error&) {
    }
    auto w = write_safe(lock, "x");
    ASSERT_TRUE(w.has_value());
    **w = 2;
}

TEST(RwLockTest, WriteSafeWaitsForReaders) {
    RwLock<int> lock(0);
    std::atomic<bool> written{false};
    std::thread writer;
    {
        // This scope must end before join(): the writer waits for r's read access, so joining
        // inside it would deadlock.
        auto r = read_safe(lock, "r");
        ASSERT_TRUE(r.has_value());
        writer = std::thread([&] {
            auto w = write_safe(lock, "w");
            **w = 1;
            written = true;
        });
        // Time for a writer that wrongly ignores readers to show itself; a slow thread start
        // cannot fail the check.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(written.load());
    }
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_EQ(*lock.read(), 1);
}

TEST(LockErrorTest, TextsAndDebugForm) {
    ZELKLockError plain = ZELKLockError::create_from_context("db");
    EXPECT_EQ(plain.display(), "Lock acquisition failed: db");
    EXPECT_EQ(plain.debug(), "ZELKLockError { context: \"db\", is_poisoned: false }");
    EXPECT_EQ(ZELKLockError::create_poisoned("a\"b").debug(),
              "ZELKLockError { context: \"a\\\"b\", is_poisoned: true }");
}

}  // namespace
}  // namespace zelk
