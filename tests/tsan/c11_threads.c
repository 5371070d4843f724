/* Linked into the ThreadSanitizer test binaries only.
 *
 * librdkafka runs its threads and locks through C11 <threads.h>. glibc
 * implements those calls on its internal pthread entry points, which the
 * sanitizer's runtime does not intercept: a thread made by thrd_create is
 * unknown to it (its first allocation crashes the runtime), and a lock taken
 * by mtx_lock orders nothing in its eyes. These definitions take precedence
 * over glibc's for the library (the executable exports them) and route each
 * call through the pthread function the runtime does intercept, with the
 * same meaning. */
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <threads.h>

static int result_of(int err) {
    switch (err) {
        case 0: return thrd_success;
        case EBUSY: return thrd_busy;
        case ETIMEDOUT: return thrd_timedout;
        case ENOMEM: return thrd_nomem;
        default: return thrd_error;
    }
}

struct start {
    thrd_start_t func;
    void* arg;
};

static void* run_start(void* p) {
    struct start s = *(struct start*)p;
    free(p);
    return (void*)(intptr_t)s.func(s.arg);
}

int thrd_create(thrd_t* thr, thrd_start_t func, void* arg) {
    struct start* s = malloc(sizeof *s);
    if (!s) return thrd_nomem;
    s->func = func;
    s->arg = arg;
    int err = pthread_create(thr, NULL, run_start, s);
    if (err) free(s);
    return err == EAGAIN ? thrd_nomem : result_of(err);
}

int thrd_join(thrd_t thr, int* res) {
    void* out = NULL;
    int err = pthread_join(thr, &out);
    if (!err && res) *res = (int)(intptr_t)out;
    return result_of(err);
}

int thrd_detach(thrd_t thr) { return result_of(pthread_detach(thr)); }

int mtx_init(mtx_t* m, int type) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    if (type & mtx_recursive) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int err = pthread_mutex_init((pthread_mutex_t*)m, &attr);
    pthread_mutexattr_destroy(&attr);
    return result_of(err);
}

int mtx_lock(mtx_t* m) { return result_of(pthread_mutex_lock((pthread_mutex_t*)m)); }
int mtx_trylock(mtx_t* m) { return result_of(pthread_mutex_trylock((pthread_mutex_t*)m)); }
int mtx_timedlock(mtx_t* restrict m, const struct timespec* restrict at) {
    return result_of(pthread_mutex_timedlock((pthread_mutex_t*)m, at));
}
int mtx_unlock(mtx_t* m) { return result_of(pthread_mutex_unlock((pthread_mutex_t*)m)); }
void mtx_destroy(mtx_t* m) { pthread_mutex_destroy((pthread_mutex_t*)m); }

int cnd_init(cnd_t* c) { return result_of(pthread_cond_init((pthread_cond_t*)c, NULL)); }
int cnd_signal(cnd_t* c) { return result_of(pthread_cond_signal((pthread_cond_t*)c)); }
int cnd_broadcast(cnd_t* c) { return result_of(pthread_cond_broadcast((pthread_cond_t*)c)); }
int cnd_wait(cnd_t* c, mtx_t* m) { return result_of(pthread_cond_wait((pthread_cond_t*)c, (pthread_mutex_t*)m)); }
int cnd_timedwait(cnd_t* restrict c, mtx_t* restrict m, const struct timespec* restrict at) {
    return result_of(pthread_cond_timedwait((pthread_cond_t*)c, (pthread_mutex_t*)m, at));
}
void cnd_destroy(cnd_t* c) { pthread_cond_destroy((pthread_cond_t*)c); }

void call_once(once_flag* flag, void (*func)(void)) { pthread_once((pthread_once_t*)flag, func); }
