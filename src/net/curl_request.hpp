// One outbound HTTP request over libcurl, for the library's clients (the
// OAuth exchanges, the health checker's HTTP probe). Each call uses a new easy
// handle, so no connection is reused from one call to the next.
//
// Every request gets the same sound settings, whatever the caller asks:
// only http and https (a file:// or any other URL fails before anything is
// read), redirects never followed (a 3xx is an answer like any other, and a
// secret sent with the request never travels to a second host), TLS chain
// and host-name verification on, no signals, connect and whole-request
// time-outs, no "Accept" or "Expect" header (libcurl adds them otherwise), no
// user agent, and a cap on the body read. Proxies keep libcurl's defaults
// (the environment) unless `use_proxy` is off; trust roots are the system
// store the process shares (net/trust_store.hpp) unless `ca_file` is given.
//
// Every call into libcurl that may run TLS (a turn of a transfer, a handle's
// end) is a TLS step (net/tls_step.hpp), so that a fork never copies
// OpenSSL's locks held.
//
// curl.h stays out of this header: callers see only these plain records.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::net {

// Which answers have their body read. The others end after their head: the
// connection is dropped there, so a large or endless body costs nothing.
// Other 1xx heads are interim and skipped; a 101 is final and never has its
// body read (the connection has left HTTP).
enum class BodyRead : std::uint8_t {
    Never,
    OnSuccess,  // status 200-299 only
    Always,
};

struct CurlRequest {
    // "GET", "POST", or any other method token (sent as given; "HEAD" asks
    // for no body).
    std::string method = "GET";
    std::string url;
    // "Name: value" lines, sent in this order after the ones libcurl writes
    // itself (Host, Content-Length).
    std::vector<std::string> headers;
    // Sent as the request body with its Content-Length; none: no body.
    std::optional<std::string> body;
    BodyRead read_body = BodyRead::OnSuccess;
    // Off: connect directly, whatever the proxy variables of the environment say.
    bool use_proxy = true;
    std::chrono::milliseconds connect_timeout{10'000};
    // The whole exchange, from name resolution to the last byte read.
    std::chrono::milliseconds timeout{30'000};
    std::size_t max_body_bytes = std::size_t{1} << 20;
    // HTTP/1.1 only (libcurl would otherwise offer HTTP/2 over TLS).
    bool http1_only = false;
    // A new connection, closed after the exchange: for transfers driven
    // through one multi handle, whose connection cache would otherwise keep
    // connections between requests.
    bool fresh_connection = false;
    // Trust roots from this PEM file instead of the system store.
    std::optional<std::string> ca_file;
};

struct CurlResponse {
    long status = 0;
    bool body_read = false;
    std::string body;
};

// The text of a request that was refused before sending or got no usable
// answer: libcurl's own description (which names host and port, never the
// request's headers or body), or one of the texts below.
struct CurlFailure {
    std::string text;
};

inline constexpr std::string_view kBodyTooLargeText = "response body too large";
inline constexpr std::string_view kNoHandleText = "failed to create HTTP client";
inline constexpr std::string_view kBadHeaderText = "invalid HTTP header value";
inline constexpr std::string_view kHeadCutText = "connection closed before the end of the response head";

// Initialises libcurl for the process, once; `perform` calls it. Thread-safe.
void global_init();

// One request set up on its own easy handle with the settings above, for a
// driver that runs many transfers at once through a curl multi handle.
// `perform` is prepare, run, finish.
class CurlTransfer {
public:
    // Fails as `perform` does for what is refused before sending.
    static std::expected<CurlTransfer, CurlFailure> prepare(CurlRequest request);

    CurlTransfer(CurlTransfer&&) noexcept;
    CurlTransfer& operator=(CurlTransfer&&) noexcept;
    ~CurlTransfer();

    // The CURL* easy handle, to add to a multi handle.
    void* easy_handle() const noexcept;
    // The outcome once the transfer has ended with `code` (a CURLcode).
    std::expected<CurlResponse, CurlFailure> finish(int code);

private:
    struct State;
    explicit CurlTransfer(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> state_;
};

// Sends one request and waits for its answer. A status of any value is a
// response; only a transfer that yields no answer (refused, timed out, bad
// URL, TLS failure, a head or a body cut short, a body over the cap) is a
// CurlFailure. A header line
// holding a control character (CR, LF, NUL, ...) is refused before anything
// is sent, so no caller text can add a header or end the head early.
std::expected<CurlResponse, CurlFailure> perform(const CurlRequest& request);

// Cuts every blocking transfer of perform() in flight, within about a
// second, and fails those begun later at once, until called with false: a
// process at its end lets no thread stay inside libcurl or OpenSSL while
// they are torn down.
void cut_transfers(bool cut) noexcept;

}  // namespace zelk::net
