// The library's calls into OpenSSL and libcurl's TLS, kept apart from forks.
//
// OpenSSL keeps process-wide locks of its own (its store of algorithms, its
// random generator, the trust store every context shares, its list of the
// threads that used it) and does nothing for them at a fork: a child forked
// while another thread held one has it held for good, and its own first TLS
// set-up waits on it for ever. The threads inside OpenSSL are the library's
// own (a checker's probes, a WebSocket client's I/O thread) or callers'
// (an OAuth exchange, a database login), never the forking one's doing, and
// a child's own new objects must work. So every such call is made inside a TlsStep, which
// holds a process-wide guard shared, and a fork's prepare handler takes it
// exclusively: the fork waits for the steps under way to end, and a step
// begun meanwhile waits for the fork.
//
// Steps are short. A TLS set-up or a transfer is driven in non-blocking steps
// (a turn of a curl multi handle, one move of Asio's TLS stream, one call of
// a database client's non-blocking interface) and never waits for a peer or
// a name server inside one, so a fork waits milliseconds, not a handshake;
// a turn of a multi handle over many transfers lets a waiting fork go first
// between two of them (let_fork_through).
//
// What a step must never do: wait for something the forking thread may hold
// (a lock of the caller's or of another fork handler, the interpreter lock, a
// handler's return). A step runs OpenSSL or libcurl and the library's own
// callbacks from them, and nothing else. A fork made inside a step (from a
// callback) waits for no other: that thread may hold what they wait for.
// Past a bound (seconds) a fork stops waiting all the same, so a step that
// broke the rule delays forks, never deadlocks them.
//
// OpenSSL also drops its record of a thread that used it when the thread
// ends, under one of those locks: a thread that made a step does that in
// a step too.
#pragma once

namespace zelk::net {

class TlsStep {
public:
    // Waits while a fork is under way. Steps nest on a thread.
    TlsStep() noexcept;
    ~TlsStep();
    TlsStep(const TlsStep&) = delete;
    TlsStep& operator=(const TlsStep&) = delete;

    // Inside a thread's outermost step, at a point where the thread holds
    // nothing of OpenSSL's (libcurl's progress call between two transfers'
    // moves): lets a fork that waits go first, then goes on.
    static void let_fork_through() noexcept;

    // Whether a fork is under way, waiting for steps to end (or going on).
    static bool fork_waiting() noexcept;
};

// A client library that waits for its peer in the middle of one of its
// calls (a TLS set-up that polls its socket between two reads) calls back
// into the library (the callback it takes for that wait), inside the
// thread's step. While an OutsideTlsStep lives, the thread is out of its
// step: a fork may go meanwhile; at its end the step is taken again
// (waiting for a fork under way). Made only where the thread holds nothing
// of OpenSSL's, as between two steps. Inside a nested step it does nothing:
// an outer step of the thread's own holds the guard.
class OutsideTlsStep {
public:
    OutsideTlsStep() noexcept;
    ~OutsideTlsStep();
    OutsideTlsStep(const OutsideTlsStep&) = delete;
    OutsideTlsStep& operator=(const OutsideTlsStep&) = delete;

private:
    bool left_ = false;
};

// One call of a library into OpenSSL, as a step: its result.
template <class Call>
auto in_tls_step(Call&& call) {
    TlsStep step;
    return call();
}

}  // namespace zelk::net
