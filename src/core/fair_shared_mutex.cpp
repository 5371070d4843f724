#include "core/fair_shared_mutex.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace zelk {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr auto kAcquire = std::memory_order_acquire;
// The sleep handshake (a sleeper marks the word it sleeps on, a waker clears
// the mark and then wakes) needs one order over the marks and the changes.
constexpr auto kSeqCst = std::memory_order_seq_cst;

// Sleeps while `*word` still holds `seen`; returns on a wake-up, on a changed
// word, or spuriously. The callers look again either way.
void sleep_on(std::atomic<std::uint32_t>& word, std::uint32_t seen) noexcept {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void wake(std::atomic<std::uint32_t>& word, int count) noexcept {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// The wait before a sleep: a few microseconds of pauses, growing from one to
// eight between two looks at the word waited on, which is only read
// meanwhile. Long enough for a holder that runs to finish its section; a
// holder that lost its processor takes milliseconds, and the waiter then
// sleeps.
class SpinWait {
public:
    // False once the budget is spent.
    bool pause() noexcept {
        if (spent_ >= kBudget) return false;
        const int n = 1 << (round_ < 3 ? round_ : 3);
        for (int i = 0; i < n; ++i) cpu_relax();
        spent_ += n;
        ++round_;
        return true;
    }

private:
    static void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
    static constexpr int kBudget = 128;
    int spent_ = 0;
    int round_ = 0;
};

// Waits until `done(word)` holds: spinning while the budget lasts, then
// sleeping on `word` with `parked` set in it. The mark goes on only while the
// word still reads what was last seen, so a change in between is never
// missed; whoever changes the word in a way a sleeper waits for clears the
// mark and wakes the sleepers.
template <class Done>
void wait_until(std::atomic<std::uint32_t>& word, std::uint32_t parked, Done done) noexcept {
    SpinWait spin;
    for (;;) {
        std::uint32_t s = word.load(kAcquire);
        if (done(s)) return;
        if (spin.pause()) continue;
        if ((s & parked) == 0 && !word.compare_exchange_strong(s, s | parked, kSeqCst, kRelaxed)) continue;
        sleep_on(word, s | parked);
    }
}

}  // namespace

bool FairSharedMutex::try_lock() noexcept {
    std::uint32_t ticket = tickets_.load(kRelaxed);
    if ((serving_.load(kAcquire) & ~kWritersParked) != ticket) return false;
    std::uint32_t in = readers_in_.load(kRelaxed);
    if ((in & kWriterMark) != 0 || (readers_out_.load(kAcquire) & kCount) != (in & kCount)) return false;
    if (!tickets_.compare_exchange_strong(ticket, ticket + kTicket, kRelaxed, kRelaxed)) return false;
    // The turn is ours; readers that came in meanwhile make it a wait, so it
    // is handed on untaken.
    if (readers_in_.compare_exchange_strong(in, in | writer_mark(ticket), kAcquire, kRelaxed)) return true;
    if (serving_.exchange(ticket + kTicket, std::memory_order_release) & kWritersParked) wake_writers();
    return false;
}

void FairSharedMutex::wait_for_turn(std::uint32_t ticket) noexcept {
    wait_until(serving_, kWritersParked, [ticket](std::uint32_t s) { return (s & ~kWritersParked) == ticket; });
}

void FairSharedMutex::wait_for_readers(std::uint32_t count) noexcept {
    wait_until(readers_out_, kWriterParked, [count](std::uint32_t s) { return (s & kCount) == count; });
}

void FairSharedMutex::wait_for_writer(std::uint32_t mark) noexcept {
    wait_until(readers_in_, kReadersParked, [mark](std::uint32_t s) { return (s & kWriterMark) != mark; });
}

// The mark goes first: a reader that sleeps from now on (behind the next
// writer) marks the word again.
void FairSharedMutex::wake_readers() noexcept {
    readers_in_.fetch_and(~kReadersParked, kSeqCst);
    wake(readers_in_, INT_MAX);
}

// Several writers may sleep for their turns; each looks whether it is its own.
void FairSharedMutex::wake_writers() noexcept { wake(serving_, INT_MAX); }

// Only the writer whose turn it is waits for readers. Every reader that
// leaves while it sleeps wakes it; it looks, and sleeps again while readers
// are still in.
void FairSharedMutex::wake_writer_of_readers() noexcept {
    readers_out_.fetch_and(~kWriterParked, kSeqCst);
    wake(readers_out_, 1);
}

}  // namespace zelk
