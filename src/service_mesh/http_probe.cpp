// The HTTP probe: one request per probe on a new easy handle (a fresh
// connection, no proxy, no redirects, HTTP/1.1, 5 s from resolving to the
// response head), driven by the checker's HTTP driver. The transfer ends at
// the final response head: the body is never read.
#include <curl/curl.h>
#include <fmt/format.h>

#include "core/clock.hpp"
#include "service_mesh/health_checker.hpp"
#include "service_mesh/http_driver.hpp"
#include "service_mesh/probe_context.hpp"

namespace zelk {

namespace {

using ProbeResult = health_check::ZELKHealthCheckResult;

// The URL parser's verdict on the endpoint text; none when it parses.
std::optional<std::string> url_error(const std::string& text) {
    if (text.find('\0') != std::string::npos) return curl_url_strerror(CURLUE_MALFORMED_INPUT);
    CURLU* u = curl_url();
    if (!u) return curl_url_strerror(CURLUE_OUT_OF_MEMORY);
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), 0);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) return curl_url_strerror(rc);
    return std::nullopt;
}

class HttpProvider : public ZELKHealthCheckProvider {
public:
    explicit HttpProvider(std::optional<std::string> ca_file) : ca_file_(std::move(ca_file)) {}

    void check_health(ProbeContext& context, const std::string& endpoint,
                      const health_check::ZELKHealthCheckConfig& config, Done done) override {
        const auto start = clock::steady_now();
        if (auto e = url_error(endpoint))
            return done(std::unexpected(ZELKError::service_mesh("Invalid URI: " + *e)));
        net::CurlRequest request;
        request.method = config.method;
        request.url = endpoint;
        request.read_body = net::BodyRead::Never;
        request.use_proxy = false;
        request.http1_only = true;
        request.fresh_connection = true;
        request.ca_file = ca_file_;
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(config.timeout);
        request.connect_timeout = limit;
        request.timeout = limit;
        auto transfer = net::CurlTransfer::prepare(std::move(request));
        if (!transfer)
            return done(std::unexpected(ZELKError::service_mesh("Failed to build request: " + transfer.error().text)));
        const std::uint16_t expected = config.expected_status;
        context.http.submit(std::move(*transfer), [start, endpoint, expected, done = std::move(done)](auto outcome) {
            ProbeResult r;
            r.endpoint = endpoint;
            if (!outcome) {
                r.error_message = std::move(outcome.error().text);
            } else {
                auto status = static_cast<std::uint16_t>(outcome->status);
                r.status_code = status;
                r.is_healthy = status == expected;
                if (!r.is_healthy) r.error_message = fmt::format("Expected status code {}, got {}", expected, status);
            }
            r.response_time = clock::steady_now() - start;
            done(std::move(r));
        });
    }

private:
    std::optional<std::string> ca_file_;
};

}  // namespace

std::shared_ptr<ZELKHealthCheckProvider> make_http_health_check_provider(std::optional<std::string> ca_file) {
    return std::make_shared<HttpProvider>(std::move(ca_file));
}

}  // namespace zelk
