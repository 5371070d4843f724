// A readers-writer lock that serves its waiters in turn: writers in the order
// they arrive, and readers in phases between them. A writer that waits holds
// back the readers that arrive after it, so no stream of readers starves a
// writer; readers that arrive while a writer holds or waits get in as soon
// as that writer is done, before any writer that comes after it, so no stream
// of writers starves a reader either.
//
// It guards short sections (one map operation and a copy), so a conflict is
// usually over within a few hundred nanoseconds: a thread that finds the lock
// busy waits in user space, watching the word it waits on without writing
// it, and sleeps in the kernel only when the wait outlasts a short bound (a
// holder that lost its processor on a busy machine). Releases enter the
// kernel only when someone sleeps. Uncontended, a reader's acquire and
// release are one atomic operation each; a writer's, two.
//
// Four counters on one line: readers in and readers out (a reader counts
// itself in on arrival and out on release), writer tickets handed out and
// the ticket being served. A writer whose turn comes marks itself present in
// the readers-in word and waits until every reader counted in before the
// mark has counted out; a reader that counted itself in under a writer's
// mark waits until that mark goes. The marks of two writers in a row differ
// (by the ticket's lowest bit), so a reader that slept through one writer's
// release and the next writer's mark still sees that its writer has gone.
#pragma once

#include <atomic>
#include <cstdint>

namespace zelk {

class FairSharedMutex {
public:
    FairSharedMutex() = default;
    FairSharedMutex(const FairSharedMutex&) = delete;
    FairSharedMutex& operator=(const FairSharedMutex&) = delete;

    void lock() {
        const std::uint32_t ticket = tickets_.fetch_add(kTicket, std::memory_order_relaxed);
        if ((serving_.load(std::memory_order_acquire) & ~kWritersParked) != ticket) [[unlikely]]
            wait_for_turn(ticket);
        // The mark's bits are clear: the writer before took its own out.
        const std::uint32_t before = readers_in_.fetch_add(writer_mark(ticket), std::memory_order_acquire);
        if ((readers_out_.load(std::memory_order_acquire) & kCount) != (before & kCount)) [[unlikely]]
            wait_for_readers(before & kCount);
    }
    // Takes the lock only when nobody holds it or waits for it.
    bool try_lock() noexcept;
    void unlock() {
        const std::uint32_t ticket = serving_.load(std::memory_order_relaxed) & ~kWritersParked;
        if (readers_in_.fetch_sub(writer_mark(ticket), std::memory_order_release) & kReadersParked) [[unlikely]]
            wake_readers();
        if (serving_.exchange(ticket + kTicket, std::memory_order_release) & kWritersParked) [[unlikely]]
            wake_writers();
    }

    void lock_shared() {
        const std::uint32_t before = readers_in_.fetch_add(kReader, std::memory_order_acquire);
        if (before & kWriterMark) [[unlikely]]
            wait_for_writer(before & kWriterMark);
    }
    // Takes the lock for reading only when no writer holds it or waits for
    // the readers inside.
    bool try_lock_shared() noexcept {
        std::uint32_t s = readers_in_.load(std::memory_order_relaxed);
        return (s & kWriterMark) == 0 &&
               readers_in_.compare_exchange_strong(s, s + kReader, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock_shared() {
        if (readers_out_.fetch_add(kReader, std::memory_order_release) & kWriterParked) [[unlikely]]
            wake_writer_of_readers();
    }

private:
    // readers_in_: the count in the high bits, then a mark "readers sleep
    // here", then the present writer's mark (present, and its phase bit).
    static constexpr std::uint32_t kPhase = 1;
    static constexpr std::uint32_t kPresent = 2;
    static constexpr std::uint32_t kWriterMark = kPhase | kPresent;
    static constexpr std::uint32_t kReadersParked = 4;
    // readers_out_: the count, and a mark "the writer whose turn it is
    // sleeps here".
    static constexpr std::uint32_t kWriterParked = 1;
    static constexpr std::uint32_t kReader = 16;
    static constexpr std::uint32_t kCount = ~std::uint32_t{15};
    // tickets_ and serving_ count in twos; serving_'s low bit marks writers
    // asleep waiting for their turn.
    static constexpr std::uint32_t kTicket = 2;
    static constexpr std::uint32_t kWritersParked = 1;

    static std::uint32_t writer_mark(std::uint32_t ticket) noexcept { return kPresent | ((ticket / kTicket) & kPhase); }

    void wait_for_turn(std::uint32_t ticket) noexcept;
    void wait_for_readers(std::uint32_t count) noexcept;
    void wait_for_writer(std::uint32_t mark) noexcept;
    void wake_readers() noexcept;
    void wake_writers() noexcept;
    void wake_writer_of_readers() noexcept;

    std::atomic<std::uint32_t> readers_in_{0};
    std::atomic<std::uint32_t> readers_out_{0};
    std::atomic<std::uint32_t> tickets_{0};
    std::atomic<std::uint32_t> serving_{0};
};

}  // namespace zelk
