// A readers-writer lock under which a waiting writer holds back the readers
// that arrive after it, so a stream of readers cannot starve a writer
// (glibc's default rwlock prefers readers). Built on glibc's rwlock in its
// writer-preferring mode, which keeps futex fast paths for the uncontended case.
// A busy lock is tried again for a few microseconds before the thread sleeps:
// the sections it guards are short, and a sleep followed by a wake-up costs
// far more than the wait, above all on a busy machine where the woken thread
// waits for a processor. Trying never overtakes a waiting writer: a failed
// try leaves no trace, and a read try fails while a writer waits.
#pragma once

#include <pthread.h>

#include <system_error>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace zelk {

class FairSharedMutex {
public:
    FairSharedMutex() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        int rc = pthread_rwlock_init(&lock_, &attr);
        pthread_rwlockattr_destroy(&attr);
        if (rc != 0) throw std::system_error(rc, std::generic_category(), "rwlock init");
    }
    ~FairSharedMutex() { pthread_rwlock_destroy(&lock_); }
    FairSharedMutex(const FairSharedMutex&) = delete;
    FairSharedMutex& operator=(const FairSharedMutex&) = delete;

    void lock() {
        if (!spin([this] { return try_lock(); })) pthread_rwlock_wrlock(&lock_);
    }
    bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() {
        if (!spin([this] { return try_lock_shared(); })) pthread_rwlock_rdlock(&lock_);
    }
    bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
    // Tries at once, then again with a growing pause between tries; false
    // when the lock stayed busy throughout.
    template <class Try>
    static bool spin(Try try_once) {
        if (try_once()) return true;
        for (int round = 0; round < kSpinRounds; ++round) {
            for (int i = 0; i < (1 << (round < 5 ? round : 5)); ++i) pause();
            if (try_once()) return true;
        }
        return false;
    }
    static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
    static constexpr int kSpinRounds = 16;

    pthread_rwlock_t lock_;
};

}  // namespace zelk
