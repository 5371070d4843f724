// The library's fork handlers, in the child: they run there before fork()
// returns, with one thread, while other threads of the parent may have held
// any lock at the fork, the allocator's included. glibc's malloc makes its
// own locks safe for the child, but a sanitizer's allocator does not, nor
// does every allocator a host links: a child handler that allocated or freed
// memory there waited for good on a lock no thread of the child would let go.
// So they allocate and free nothing, which a hook here counts: every
// allocation and free the forking thread makes in the child, from the fork
// until fork() returns there.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_wait.hpp"
#include "core/diagnostics.hpp"
#include "core/fair_shared_mutex.hpp"
#include "core/uuid.hpp"
#include "fs/file_system.hpp"
#include "log/log_writer.hpp"
#include "net/tls_step.hpp"
#include "service_mesh/health_checker.hpp"
#include "service_mesh/probe_context.hpp"

namespace {

// Set by the forking thread around its fork; the child is the only process
// where getpid() differs from the parent's.
thread_local bool t_counting = false;
std::atomic<pid_t> g_parent{0};
std::atomic<long> g_child_allocations{0};

void note_allocation() noexcept {
    if (t_counting && static_cast<pid_t>(::syscall(SYS_getpid)) != g_parent.load(std::memory_order_relaxed))
        g_child_allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's allocator replaces malloc: its hooks see every allocation
// and free (new and delete included).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
namespace {
[[maybe_unused]] const int g_hooks = __sanitizer_install_malloc_and_free_hooks(
    [](const volatile void*, std::size_t) { note_allocation(); }, [](const volatile void*) { note_allocation(); });
}  // namespace
#else
// glibc's malloc, counted: this program's own definitions come first, and
// hand every call to glibc's entry points (new and delete end here too).
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) {
    note_allocation();
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    note_allocation();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
    note_allocation();
    return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
    note_allocation();
    return __libc_memalign(alignment, n);
}
void* memalign(std::size_t alignment, std::size_t n) {
    note_allocation();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    note_allocation();
    void* p = __libc_memalign(alignment, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
void free(void* p) {
    if (p) note_allocation();
    __libc_free(p);
}
}
#endif

namespace zelk {
namespace {

using namespace std::chrono_literals;
using ProbeResult = health_check::ZELKHealthCheckResult;

// Answers every probe at once, so that the checker's threads store results
// (under its history's lock, which a fork holds) all the time.
struct AtOnce : ZELKHealthCheckProvider {
    void check_health(ProbeContext&, const std::string& endpoint, const health_check::ZELKHealthCheckConfig&,
                      Done done) override {
        ProbeResult r;
        r.endpoint = endpoint;
        r.is_healthy = true;
        done(r);
    }
};

LogRecord record(std::string message) {
    return LogRecord{ZELKLogLevel::Info, "fork", std::move(message), clock::now(), {}};
}

// Every handler has something to settle at each fork: a log writer with
// records its thread has not flushed (and that thread waiting on its
// condition variable), a health checker whose threads store results, ids
// drawn in blocks, the diagnostics sink, TLS steps and a fair lock taken by
// other threads; and those threads allocate all the time. The child only
// ends, with the count of what it allocated or freed in its fork handlers.
TEST(ForkHandlers, AChildsHandlersAllocateAndFreeNothing) {
    const auto scratch = std::filesystem::temp_directory_path() / ("zelk-fork-handlers-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    auto writer = LogWriter::start(WriterSettings{ZELKFileSystem::from_roots(scratch, scratch / ".zel"),
                                                  LogFileSettings{"app.log", "", 0}, false, false, false, false});
    ASSERT_TRUE(writer) << writer.error().display();
    auto checker = ZELKHealthChecker::create(1ms, {{ZELKHealthCheckType::Tcp, std::make_shared<AtOnce>()}});
    ASSERT_TRUE(checker) << checker.error().display();
    for (int i = 0; i < 4; ++i) checker->start_health_check("s" + std::to_string(i), "127.0.0.1:1");
    diag::set_sink([](const diag::Record&) {});
    (void)uuid_v4();
    FairSharedMutex fair;

    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    busy.emplace_back([&] {
        for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) (*writer)->push(record("busy " + std::to_string(i)));
    });
    busy.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            const std::string id = uuid_v4();
            diag::write(diag::Level::Error, "fork", id);
        }
    });
    // A step is one move that waits for nothing (a fork waits for it).
    busy.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            net::TlsStep step;
            std::vector<std::string> made(8, std::string(100, 'x'));
        }
    });
    busy.emplace_back([&] {
        for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
            if (i % 2 == 0) {
                std::unique_lock lock(fair);
                std::vector<std::string> made(8, std::string(100, 'x'));
            } else {
                std::shared_lock lock(fair);
            }
            (void)checker->get_health_status("s0");
        }
    });

    constexpr int kForks = 40;
    int allocating = 0, hung = 0;
    long most = 0;
    for (int i = 0; i < kForks; ++i) {
        (*writer)->push(record("before fork " + std::to_string(i)));  // left for the writer thread to flush
        g_parent = ::getpid();
        g_child_allocations = 0;
        t_counting = true;
        const pid_t pid = ::fork();
        t_counting = false;
        if (pid == 0) ::_exit(static_cast<int>(std::min(g_child_allocations.load(), 100L)));
        ASSERT_GT(pid, 0) << "fork failed, errno " << errno;
        const auto status = testing::wait_for_child_until(pid, std::chrono::steady_clock::now() + testing::kChildEnds,
                                                          hung == 0);
        if (!status) {
            ++hung;
        } else if (!testing::exited_cleanly(status)) {
            ++allocating;
            most = std::max<long>(most, WIFEXITED(*status) ? WEXITSTATUS(*status) : -1);
        }
        std::this_thread::sleep_for(5ms);
    }
    stop = true;
    for (auto& t : busy) t.join();
    diag::set_sink({});
    (*writer)->stop();
    checker->halt();
    std::filesystem::remove_all(scratch);
    EXPECT_EQ(allocating, 0) << "children of " << kForks << " whose fork handlers allocated or freed memory (up to "
                             << most << " times)";
    EXPECT_EQ(hung, 0) << "children of " << kForks << " that never returned from fork() within "
                       << testing::kChildEnds.count() << " s";
}

}  // namespace
}  // namespace zelk
