// A readers-writer lock under which a waiting writer holds back the readers
// that arrive after it, so a stream of readers cannot starve a writer
// (glibc's default rwlock prefers readers). Built on glibc's rwlock in its
// writer-preferring mode, which keeps futex fast paths for the uncontended case.
#pragma once

#include <pthread.h>

#include <system_error>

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

    void lock() { pthread_rwlock_wrlock(&lock_); }
    bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { pthread_rwlock_rdlock(&lock_); }
    bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_;
};

}  // namespace zelk
