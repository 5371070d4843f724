/*
 * Runs perform() against real HTTP exchanges on the loopback interface. A case gives a
 * LoopbackHttpPeer the exact bytes to answer with, builds its request with get(), and changes only
 * the fields it is about. perform() returns either an answer (status, body, and whether the body
 * was read) or an error with a text, and the cases check both sides. Where it matters what was
 * sent, or that nothing was, they also look at the requests the peer recorded. The proxy variables
 * of the process are shared state, so SetUp() clears them before each case.
 */
#include "net/curl_request.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "loopback_http_peer.hpp"

namespace zelk::net {
namespace {

using zelk::testing::LoopbackHttpPeer;

// Content-Length is taken from `body`, so the two agree; cases that need a wrong or missing length
// write their bytes out by hand. `extra` goes in between header lines as it stands, so it must be
// whole lines, each with its own \r\n.
std::string answer(std::string_view status_line, std::string_view body, std::string_view extra = "") {
    return std::string("HTTP/1.1 ") + std::string(status_line) + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + std::string(extra) + "Connection: close\r\n\r\n" + std::string(body);
}

class CurlRequestTest : public ::testing::Test {
protected:
    // libcurl takes proxies from the environment, and one set on the machine would draw these
    // loopback requests away from their peers. HTTP_PROXY is not in the list because libcurl reads
    // only the lower-case form of that one.
    void SetUp() override {
        for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) unsetenv(v);
    }
    // Both time-outs are short, so that a hung exchange fails its case within 5 s. The body cap is
    // left at CurlRequest's default, which BodyCapAppliesOnlyToBodiesRead relies on.
    static CurlRequest get(std::string url, BodyRead read = BodyRead::OnSuccess) {
        CurlRequest r;
        r.url = std::move(url);
        r.read_body = read;
        r.connect_timeout = std::chrono::milliseconds(2000);
        r.timeout = std::chrono::milliseconds(5000);
        return r;
    }
};

TEST_F(CurlRequestTest, RequestCarriesOnlyTheGivenHeaders) {
    LoopbackHttpPeer peer(answer("200 OK", "{\"a\":1}"));
    CurlRequest r = get(peer.url("/token?x=1"));
    r.method = "POST";
    r.headers = {"Content-Type: application/x-www-form-urlencoded"};
    r.body = "a=1&b=2";
    auto res = perform(r);
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->body_read);
    EXPECT_EQ(res->body, "{\"a\":1}");
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const std::string& q = reqs[0];
    EXPECT_TRUE(q.starts_with("POST /token?x=1 HTTP/1.1\r\n")) << q;
    EXPECT_NE(q.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
    EXPECT_NE(q.find("Content-Length: 7\r\n"), std::string::npos);
    EXPECT_TRUE(q.ends_with("\r\n\r\na=1&b=2")) << q;
    // libcurl adds headers such as Accept of its own accord. The search takes in the line break
    // before the name and the colon after it, so "Accept" does not match an Accept-Encoding line
    // and both have to be listed.
    for (const char* absent : {"Accept", "Expect", "User-Agent", "Authorization", "Accept-Encoding"}) {
        EXPECT_EQ(q.find(std::string("\r\n") + absent + ":"), std::string::npos) << absent << " in " << q;
    }
}

TEST_F(CurlRequestTest, BodyIsReadOnlyWhenThePolicyWantsIt) {
    struct Row {
        const char* status;
        BodyRead read;
        bool read_expected;
    };
    // 299 is the top of the 2xx range, so success means the whole class and not just 200. The last
    // two rows set the policy against the status: Never wins over a 200, Always over a 404.
    const Row rows[] = {
        {"200 OK", BodyRead::OnSuccess, true},       {"299 Odd", BodyRead::OnSuccess, true},
        {"404 Not Found", BodyRead::OnSuccess, false}, {"503 Unavailable", BodyRead::OnSuccess, false},
        {"200 OK", BodyRead::Never, false},          {"404 Not Found", BodyRead::Always, true},
    };
    for (const Row& row : rows) {
        LoopbackHttpPeer peer(answer(row.status, "body"));
        auto res = perform(get(peer.url(), row.read));
        ASSERT_TRUE(res) << row.status << ": " << res.error().text;
        // stol stops at the first character that is no digit, so "299 Odd" gives 299.
        EXPECT_EQ(res->status, std::stol(row.status)) << row.status;
        EXPECT_EQ(res->body_read, row.read_expected) << row.status;
        EXPECT_EQ(res->body, row.read_expected ? "body" : "") << row.status;
    }
}

TEST_F(CurlRequestTest, InterimAnswersAreSkippedAndEmptyBodiesRead) {
    LoopbackHttpPeer early("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + answer("200 OK", "ok"));
    auto res = perform(get(early.url()));
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "ok");

    // A 204 has no body, yet body_read is true: the policy wanted the body and it was read as
    // empty, which callers can tell from a body left unread.
    LoopbackHttpPeer empty("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    res = perform(get(empty.url()));
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->status, 204);
    EXPECT_TRUE(res->body_read);
    EXPECT_EQ(res->body, "");
}

// 101 ends the exchange at once as a final answer without a body, whatever
// the body policy, while the peer holds the switched connection open.
TEST_F(CurlRequestTest, SwitchingProtocolsIsAFinalAnswer) {
    // The bytes after the blank line belong to the new protocol; the empty body expected below
    // shows that they are not handed over as HTTP content.
    const std::string switched =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nnot http";
    for (BodyRead read : {BodyRead::Never, BodyRead::OnSuccess, BodyRead::Always}) {
        LoopbackHttpPeer peer(switched, /*silent=*/false, /*raw=*/false, /*hold=*/true);
        auto res = perform(get(peer.url(), read));
        ASSERT_TRUE(res) << res.error().text;
        EXPECT_EQ(res->status, 101);
        EXPECT_FALSE(res->body_read);
        EXPECT_EQ(res->body, "");
    }
}

TEST_F(CurlRequestTest, BodyCapAppliesOnlyToBodiesRead) {
    // 2 << 20 is 2,097,152 bytes. get() sets no cap, so this case needs CurlRequest's default to
    // be below that.
    std::string big(2 << 20, 'x');
    LoopbackHttpPeer ok(answer("200 OK", big));
    CurlRequest r = get(ok.url());
    auto res = perform(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text, kBodyTooLargeText);

    // Exactly at the cap is fine.
    LoopbackHttpPeer exact(answer("200 OK", std::string(1000, 'y')));
    r = get(exact.url());
    r.max_body_bytes = 1000;
    res = perform(r);
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->body.size(), 1000u);

    // Without a Content-Length: the cap holds for a body of unknown size.
    LoopbackHttpPeer endless("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big);
    res = perform(get(endless.url()));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text, kBodyTooLargeText);

    // The same oversized body under a 500: OnSuccess does not read it, so the cap does not come
    // into play and the caller still learns the status.
    LoopbackHttpPeer refused(answer("500 Oops", big));
    res = perform(get(refused.url()));
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->status, 500);
    EXPECT_FALSE(res->body_read);
}

TEST_F(CurlRequestTest, RedirectsAreAnswersNotFollowed) {
    LoopbackHttpPeer target(answer("200 OK", "secret place"));
    // A 307 keeps the method and the body, so following it would post client_secret to the second
    // address. The target's empty record of requests shows that it did not happen.
    LoopbackHttpPeer redirect(answer("307 Temporary Redirect", "", "Location: " + target.url("/elsewhere") + "\r\n"));
    CurlRequest r = get(redirect.url());
    r.method = "POST";
    r.body = "client_secret=s";
    auto res = perform(r);
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->status, 307);
    EXPECT_FALSE(res->body_read);
    EXPECT_EQ(redirect.requests().size(), 1u);
    EXPECT_TRUE(target.requests().empty());
}

TEST_F(CurlRequestTest, SilentPeerEndsAtTheTimeOut) {
    LoopbackHttpPeer silent("", /*silent=*/true);
    CurlRequest r = get(silent.url());
    r.timeout = std::chrono::milliseconds(300);
    auto start = std::chrono::steady_clock::now();
    auto res = perform(r);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().text.find("timed out"), std::string::npos) << res.error().text;
    // 5 s is the time-out get() sets; ending sooner shows that the request's own 300 ms was
    // applied.
    EXPECT_LT(took, std::chrono::seconds(5));
}

// A peer that closes in the middle of its answer: a head cut after the
// status line (libcurl alone would take it for an answer) and a body cut
// short are no answer, whatever the body policy.
TEST_F(CurlRequestTest, AnswerCutShortIsNoAnswer) {
    // The first is cut inside a header line, the second after a complete status line; neither has
    // the blank line that ends a head.
    LoopbackHttpPeer head("HTTP/1.1 200 OK\r\nContent-Le");
    LoopbackHttpPeer status_only("HTTP/1.1 204 No Content\r\n");
    LoopbackHttpPeer body("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    for (BodyRead read : {BodyRead::Never, BodyRead::OnSuccess}) {
        for (auto* peer : {&head, &status_only}) {
            auto res = perform(get(peer->url(), read));
            ASSERT_FALSE(res);
            EXPECT_EQ(res.error().text, kHeadCutText);
        }
    }
    // Three of the ten announced bytes arrive. With the body wanted, that is an error and not a
    // short body.
    auto cut = perform(get(body.url()));
    ASSERT_FALSE(cut);
    EXPECT_NE(cut.error().text.find("transfer closed"), std::string::npos) << cut.error().text;
    // Not reading the body, the head is the whole answer.
    auto head_only = perform(get(body.url(), BodyRead::Never));
    ASSERT_TRUE(head_only);
    EXPECT_EQ(head_only->status, 200);
}

TEST_F(CurlRequestTest, RequestsRefusedBeforeSending) {
    LoopbackHttpPeer peer(answer("200 OK", "{}"));
    struct Row {
        CurlRequest request;
        std::string_view text_part;
    };
    CurlRequest bad_header = get(peer.url());
    bad_header.headers = {"Authorization: Bearer a\r\nX-Injected: 1"};
    CurlRequest nul_header = get(peer.url());
    // The length is given because a constructor from a plain C string would stop at the NUL. 25
    // counts the 23 characters up to "a", the NUL and the "b".
    nul_header.headers = {std::string("Authorization: Bearer a\0b", 25)};
    CurlRequest bad_method = get(peer.url());
    bad_method.method = "GET /x HTTP/1.1\r\n";
    // Read as a C string, this URL would end at the NUL and be the peer's own, so a request would
    // go out to a host other than the one the full string names.
    CurlRequest nul_url = get(peer.url() + std::string("\0.example", 9));
    CurlRequest file_url = get("file:///etc/hostname");
    CurlRequest ftp_url = get("ftp://127.0.0.1:" + std::to_string(peer.port()) + "/");
    CurlRequest empty_url = get("");
    CurlRequest not_url = get("not a url");
    const Row rows[] = {
        {bad_header, kBadHeaderText},
        {nul_header, kBadHeaderText},
        {bad_method, "invalid HTTP method"},
        {nul_url, "URL"},
        {file_url, "Protocol \"file\" not supported"},
        {ftp_url, "Protocol \"ftp\" not supported"},
        {empty_url, "URL"},
        {not_url, ""},
    };
    for (const Row& row : rows) {
        auto res = perform(row.request);
        ASSERT_FALSE(res) << row.request.url;
        // An empty text_part is found in any text, so for the "not a url" row the next check, that
        // there is some text, is the one that counts.
        EXPECT_NE(res.error().text.find(row.text_part), std::string::npos) << res.error().text;
        EXPECT_FALSE(res.error().text.empty());
    }
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(CurlRequestTest, RefusedConnectionNamesHostAndPort) {
    std::uint16_t port;
    {
        // This peer serves only to obtain a port number; it is destroyed at the end of the block,
        // before the request is made.
        LoopbackHttpPeer gone("");
        port = gone.port();
    }
    auto res = perform(get("http://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().text.find("127.0.0.1 port " + std::to_string(port)), std::string::npos) << res.error().text;
}

TEST_F(CurlRequestTest, ProxyCanBeBypassed) {
    LoopbackHttpPeer peer(answer("200 OK", "direct"));
    LoopbackHttpPeer proxy(answer("200 OK", "via proxy"));
    setenv("http_proxy", proxy.url().c_str(), 1);
    CurlRequest r = get(peer.url());
    auto res = perform(r);
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->body, "via proxy");
    r.use_proxy = false;
    res = perform(r);
    // Cleared before the assertion, which would leave the function on failure. The differing
    // bodies tell which of the two peers answered.
    unsetenv("http_proxy");
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->body, "direct");
}

}  // namespace
}  // namespace zelk::net
