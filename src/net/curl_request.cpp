#include "net/curl_request.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "core/text.hpp"
#include "net/tls_step.hpp"
#include "net/trust_store.hpp"

namespace zelk::net {

namespace {

// A handle's end may end a TLS session of its own.
struct EasyDeleter {
    void operator()(CURL* h) const noexcept {
        TlsStep step;
        curl_easy_cleanup(h);
    }
};
struct MultiDeleter {
    void operator()(CURLM* h) const noexcept {
        TlsStep step;
        curl_multi_cleanup(h);
    }
};
struct ListDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

constexpr std::string_view kBadMethodText = "invalid HTTP method";

// State shared with libcurl's callbacks for one transfer.
struct Transfer {
    CURL* handle = nullptr;
    const CurlRequest* request = nullptr;
    CurlResponse* response = nullptr;
    bool want_body = false;
    bool head_ended = false;  // the blank line after a final status came
    bool stopped_after_head = false;
    bool too_large = false;
};

bool body_wanted(BodyRead policy, long status) {
    switch (policy) {
        case BodyRead::Never:
            return false;
        case BodyRead::OnSuccess:
            return status >= 200 && status <= 299;
        case BodyRead::Always:
            return true;
    }
    return false;
}

// Called once per header line; the blank line ends a head. An interim
// answer (1xx) is followed by another head, so only a final status decides
// whether the body is read or the transfer ends here. 101 is final: the
// connection has left HTTP, no further head comes (libcurl would wait for
// one until the time-out), and what follows is no body.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * count;
    bool blank = len == 0 || (len <= 2 && (data[0] == '\r' || data[0] == '\n'));
    if (!blank) return len;
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    const bool switched = status == 101;
    if (status < 200 && !switched) return len;
    t->head_ended = true;
    t->response->status = status;
    t->want_body = !switched && body_wanted(t->request->read_body, status);
    if (!t->want_body) {
        t->stopped_after_head = true;
        return 0;  // ends the transfer: the body is never read
    }
    return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * count;
    if (!t->want_body) {
        t->stopped_after_head = true;
        return 0;
    }
    std::string& body = t->response->body;
    if (len > t->request->max_body_bytes - body.size()) {
        t->too_large = true;
        return 0;
    }
    body.append(data, len);
    return len;
}

// RFC 9110 token characters.
bool is_method_token(std::string_view m) {
    if (m.empty()) return false;
    for (unsigned char c : m) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// A header line may hold visible characters, spaces, tabs and bytes >= 0x80;
// a control character (CR and LF above all) could end the line early and add
// a header of the caller's text.
bool is_header_line(std::string_view h) {
    for (unsigned char c : h) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

bool names_header(std::string_view line, std::string_view name) {
    return line.size() > name.size() && line[name.size()] == ':' &&
           text::ascii_iequals(line.substr(0, name.size()), name);
}

std::expected<CurlResponse, CurlFailure> fail(std::string_view text) {
    return std::unexpected(CurlFailure{std::string(text)});
}

long millis(std::chrono::milliseconds d) {
    return d.count() <= 0 ? 1L : static_cast<long>(d.count());
}

CURLcode shared_roots(CURL*, void* ssl_ctx, void*) {
    return use_system_trust_store(static_cast<SSL_CTX*>(ssl_ctx)) ? CURLE_OK : CURLE_OUT_OF_MEMORY;
}

}  // namespace

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        TlsStep step;  // OpenSSL's own set-up
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

struct CurlTransfer::State {
    CurlRequest request;
    HeaderList headers;
    Easy easy;
    CurlResponse response;
    Transfer transfer;
    char errbuf[CURL_ERROR_SIZE] = {0};
};

CurlTransfer::CurlTransfer(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
CurlTransfer::CurlTransfer(CurlTransfer&&) noexcept = default;
CurlTransfer& CurlTransfer::operator=(CurlTransfer&&) noexcept = default;
CurlTransfer::~CurlTransfer() = default;

void* CurlTransfer::easy_handle() const noexcept { return state_ ? state_->easy.get() : nullptr; }

std::expected<CurlTransfer, CurlFailure> CurlTransfer::prepare(CurlRequest req) {
    global_init();
    if (!is_method_token(req.method)) return std::unexpected(CurlFailure{std::string(kBadMethodText)});
    // libcurl reads the URL as a C string: a NUL would cut it short and send
    // the request to a prefix of the text.
    if (req.url.find('\0') != std::string::npos)
        return std::unexpected(CurlFailure{curl_easy_strerror(CURLE_URL_MALFORMAT)});

    // The state stays where it is: libcurl's callbacks point into it.
    auto st = std::make_unique<State>();
    st->request = std::move(req);
    const CurlRequest& request = st->request;
    bool caller_accept = false;
    auto append = [&](const char* line) {
        curl_slist* next = curl_slist_append(st->headers.get(), line);
        if (!next) return false;
        if (!st->headers) st->headers.reset(next);
        return true;
    };
    auto no_handle = [] { return std::unexpected(CurlFailure{std::string(kNoHandleText)}); };
    for (const std::string& h : request.headers) {
        if (!is_header_line(h)) return std::unexpected(CurlFailure{std::string(kBadHeaderText)});
        caller_accept = caller_accept || names_header(h, "Accept");
    }
    // "Name:" with nothing after it removes a header libcurl would add.
    if (!caller_accept && !append("Accept:")) return no_handle();
    if (!append("Expect:")) return no_handle();
    for (const std::string& h : request.headers) {
        if (!append(h.c_str())) return no_handle();
    }

    st->easy.reset(curl_easy_init());
    if (!st->easy) return no_handle();
    CURL* h = st->easy.get();
    st->transfer = Transfer{h, &st->request, &st->response};

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, st->errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A transfer that ends (timed out, cut, removed) while its host name is
    // still being looked up leaves libcurl's resolver thread to finish and
    // free itself, instead of waiting for it: that wait would be inside a
    // TLS step, and a name server that takes seconds would hold every fork
    // of the process back as long.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(request.connect_timeout));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(request.timeout));
    if (!request.use_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (request.http1_only) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (request.fresh_connection) {
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }
    if (request.ca_file) {
        curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file->c_str());
    } else {
        // The system's roots come from the store the process shares, not
        // from libcurl's own load of them for each handle (or multi handle).
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &shared_roots);
    }
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, st->headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &st->transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &st->transfer);

    if (request.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    return CurlTransfer(std::move(st));
}

std::expected<CurlResponse, CurlFailure> CurlTransfer::finish(int code) {
    State& st = *state_;
    auto rc = static_cast<CURLcode>(code);
    if (st.transfer.stopped_after_head) return std::move(st.response);
    if (st.transfer.too_large) return fail(kBodyTooLargeText);
    if (rc != CURLE_OK)
        return fail(st.errbuf[0] ? std::string_view(st.errbuf) : std::string_view(curl_easy_strerror(rc)));
    // libcurl takes a head that the peer cut short after its status line
    // as an answer: it is none.
    if (!st.transfer.head_ended) return fail(kHeadCutText);
    curl_easy_getinfo(st.easy.get(), CURLINFO_RESPONSE_CODE, &st.response.status);
    st.response.body_read = body_wanted(st.request.read_body, st.response.status) && st.request.method != "HEAD";
    return std::move(st.response);
}

namespace {

std::atomic<bool> g_transfers_cut{false};

// libcurl calls it after every step of a transfer (connecting, TLS set-up,
// reading), and at least once a second while it waits.
int abort_when_cut(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    TlsStep::let_fork_through();
    return g_transfers_cut.load(std::memory_order_relaxed) ? 1 : 0;
}

// Runs one transfer to its end on the calling thread and returns its
// CURLcode: through a multi handle of its own, in TLS steps, where
// curl_easy_perform would wait for the peer inside one call.
CURLcode run_alone(CURL* easy) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) return CURLE_OUT_OF_MEMORY;
    if (const CURLMcode mc = curl_multi_add_handle(multi.get(), easy); mc != CURLM_OK)
        return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        CURLMcode mc;
        {
            TlsStep step;
            mc = curl_multi_perform(multi.get(), &running);
        }
        if (mc != CURLM_OK) {
            result = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
            break;
        }
        int left = 0;
        CURLMsg* m = curl_multi_info_read(multi.get(), &left);
        if (m && m->msg == CURLMSG_DONE) {
            result = m->data.result;
            break;
        }
        // Wakes for socket activity and libcurl's own timers (the time-outs).
        if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    TlsStep step;
    curl_multi_remove_handle(multi.get(), easy);
    return result;
}

}  // namespace

void cut_transfers(bool cut) noexcept { g_transfers_cut.store(cut, std::memory_order_relaxed); }

std::expected<CurlResponse, CurlFailure> perform(const CurlRequest& request) {
    auto transfer = CurlTransfer::prepare(request);
    if (!transfer) return std::unexpected(std::move(transfer.error()));
    auto* easy = static_cast<CURL*>(transfer->easy_handle());
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &abort_when_cut);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    if (g_transfers_cut.load(std::memory_order_relaxed)) return transfer->finish(CURLE_ABORTED_BY_CALLBACK);
    return transfer->finish(run_alone(easy));
}

}  // namespace zelk::net
