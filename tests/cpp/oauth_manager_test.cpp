/*
 * Drives the OAuth manager from provider registration through authorization URLs to real HTTP
 * exchanges with a peer on the loopback interface. Tests register a provider whose URLs point at
 * the peer, call an exchange, then check both the result and the raw requests the peer recorded.
 * Exchanges have three outcomes: an error when transport or decoding fails, an empty optional (or
 * false for a revocation) when the provider is unknown, disabled or answers outside success, and a
 * value otherwise. Further tests cover time limits, the registry lock held during an exchange, and
 * the cost of reading large answers.
 */
#include "auth/oauth_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "loopback_http_peer.hpp"

namespace zelk {
namespace {

using zelk::testing::LoopbackHttpPeer;

// Builds an enabled provider with two scopes and no redirect_uri. The fields are set by position,
// so a change in their order in the struct has to be followed here. Tests that run an exchange
// pass the URLs it uses, and the default endpoints merely fill the fields.
ZELKOAuthProvider provider(std::string id, std::string token_url = "http://127.0.0.1:9/token",
                           std::string user_info_url = "http://127.0.0.1:9/user") {
    return ZELKOAuthProvider{std::move(id),  "Name", "c1", "s3cret", "https://idp.example/authorize",
                             std::move(token_url), std::move(user_info_url), {"openid", "email"}, true,
                             std::nullopt};
}

// Content-Length is counted from the body in bytes, so the client can tell a whole answer from one
// that was cut short.
std::string answer(std::string_view status_line, std::string_view body) {
    return std::string("HTTP/1.1 ") + std::string(status_line) + "\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Expects the blank line that ends the headers to be present; the 4 steps over its two CRLF pairs.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }
std::string line_of(const std::string& request) { return request.substr(0, request.find("\r\n")); }

class OAuthManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // HTTP clients commonly take a proxy from these variables. With one set on the developer's
        // machine, requests could go there and never reach the loopback peer.
        for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) unsetenv(v);
    }
    ZELKOAuthManager manager{nullptr};
};

TEST_F(OAuthManagerTest, RegistryReplacesCopiesAndSwitches) {
    // Switching an unknown id reports false and must not create an entry, hence the second look at
    // the list below.
    EXPECT_TRUE(manager.list_providers().empty());
    EXPECT_EQ(manager.get_provider("g"), std::nullopt);
    EXPECT_FALSE(manager.enable_provider("g"));
    EXPECT_FALSE(manager.disable_provider("g"));
    EXPECT_TRUE(manager.list_providers().empty());

    ZELKOAuthProvider p = provider("g");
    manager.register_provider(p);
    // The caller's object is changed after registration to show that the manager keeps its own
    // copy.
    p.name = "changed after registering";
    EXPECT_EQ(manager.get_provider("g")->name, "Name");

    // Registering an id again replaces the whole entry, the enabled flag included, and the list
    // does not grow.
    ZELKOAuthProvider second = provider("g");
    second.name = "Second";
    second.enabled = false;
    manager.register_provider(second);
    ASSERT_EQ(manager.list_providers().size(), 1u);
    EXPECT_EQ(manager.get_provider("g")->name, "Second");
    EXPECT_FALSE(manager.get_provider("g")->enabled);

    EXPECT_TRUE(manager.enable_provider("g"));
    // The second call still returns true: the result says that the id is known, not that its state
    // changed.
    EXPECT_TRUE(manager.enable_provider("g"));
    EXPECT_TRUE(manager.get_provider("g")->enabled);
    EXPECT_TRUE(manager.disable_provider("g"));
    EXPECT_FALSE(manager.get_provider("g")->enabled);

    // Ids match exactly, with no trimming or case folding. The empty id is unknown here only
    // because it has not been registered yet; the next step registers it, so the order of the two
    // matters.
    for (const char* near : {"G", "g ", " g", ""}) {
        EXPECT_EQ(manager.get_provider(near), std::nullopt) << near;
        EXPECT_FALSE(manager.enable_provider(near)) << near;
    }
    manager.register_provider(provider(""));
    EXPECT_TRUE(manager.get_provider(""));
    EXPECT_EQ(manager.list_providers().size(), 2u);

    // The provider is added through the copy and found through the original. A manager constructed
    // anew starts with an empty registry of its own.
    ZELKOAuthManager shared = manager;  // copies share the registry
    shared.register_provider(provider("h"));
    EXPECT_TRUE(manager.get_provider("h"));
    EXPECT_EQ(ZELKOAuthManager(nullptr).list_providers().size(), 0u);
}

TEST_F(OAuthManagerTest, AuthorizationUrlTable) {
    const std::string base = "https://idp.example/authorize?client_id=c1&redirect_uri=";
    // The percent-encoded callback that is expected when a provider has no redirect_uri.
    const std::string default_redirect = "http%3A%2F%2Flocalhost%3A8080%2Fauth%2Fcallback";
    struct Row {
        std::vector<std::string> scopes;
        std::optional<std::string> redirect;
        std::string state;
        std::string expected_tail;  // after base
    };
    // An unset redirect and an empty one differ: nullopt gives the default callback, while ""
    // leaves the parameter empty. Scopes are joined with a space, so {"a b", "c"} becomes
    // a%20b%20c and the split between them can no longer be seen. Encoding works byte by byte, so
    // the two UTF-8 bytes of one accented letter become %C3%A9, and an & or # in the state cannot
    // add a parameter or end the query.
    const Row rows[] = {
        {{"openid", "email"}, std::nullopt, "s1",
         default_redirect + "&response_type=code&scope=openid%20email&state=s1"},
        {{}, std::nullopt, "", default_redirect + "&response_type=code&scope=&state="},
        {{"one"}, "", "a&b=c", "&response_type=code&scope=one&state=a%26b%3Dc"},
        {{"a b", "c"}, "https://app/cb?x=1#f", "\xc3\xa9",
         "https%3A%2F%2Fapp%2Fcb%3Fx%3D1%23f&response_type=code&scope=a%20b%20c&state=%C3%A9"},
        {{"openid"}, std::nullopt, "AZaz09-._~", default_redirect + "&response_type=code&scope=openid&state=AZaz09-._~"},
        {{"openid"}, std::nullopt, "x&redirect_uri=http://evil#",
         default_redirect + "&response_type=code&scope=openid&state=x%26redirect_uri%3Dhttp%3A%2F%2Fevil%23"},
    };
    for (const Row& row : rows) {
        ZELKOAuthProvider p = provider("g");
        p.scopes = row.scopes;
        p.redirect_uri = row.redirect;
        // Each row replaces the entry "g" left by the row before.
        manager.register_provider(p);
        EXPECT_EQ(manager.get_auth_url("g", row.state), base + row.expected_tail) << row.state;
    }

    ZELKOAuthProvider odd = provider("odd");
    // The authorization URL is used as plain text: the query is appended with its own question
    // mark even if the text is no URL or already has one. The client id is percent-encoded like
    // the other values.
    odd.auth_url = "not a url?already=1";
    odd.client_id = "c 1&x";
    manager.register_provider(odd);
    EXPECT_TRUE(manager.get_auth_url("odd", "s")->starts_with("not a url?already=1?client_id=c%201%26x&"));

    EXPECT_EQ(manager.get_auth_url("nope", "s"), std::nullopt);
    // A disabled provider looks the same as an unknown one here, but its entry is kept, so
    // enabling it brings the URL back.
    manager.disable_provider("g");
    EXPECT_EQ(manager.get_auth_url("g", "s"), std::nullopt);
    manager.enable_provider("g");
    EXPECT_TRUE(manager.get_auth_url("g", "s"));
}

TEST_F(OAuthManagerTest, ExchangesSendTheirFormsAndReadAnswers) {
    // The same answer serves all three calls. The revocation needs only its status.
    LoopbackHttpPeer peer(answer("200 OK", R"({"access_token":"at","refresh_token":"rt","expires_in":60})"));
    manager.register_provider(provider("g", peer.url("/oauth/token"), peer.url("/me")));

    auto t = manager.exchange_code_for_token("g", "co de&=", "http://app/cb");
    // Two checks for two layers: the outer result says that the exchange ran, the inner optional
    // that the provider granted a token.
    ASSERT_TRUE(t) << t.error().display();
    ASSERT_TRUE(*t);
    EXPECT_EQ((*t)->access_token, "at");
    EXPECT_EQ((*t)->refresh_token, "rt");
    EXPECT_EQ((*t)->expires_in, 60);

    // An empty refresh token is not rejected locally; it is sent as an empty form field.
    t = manager.refresh_token("g", "");
    ASSERT_TRUE(t && *t);
    EXPECT_TRUE(*manager.revoke_token("g", "tok~"));

    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(line_of(reqs[0]), "POST /oauth/token HTTP/1.1");
    // Form bodies follow other encoding rules than the authorization URL. A space becomes + here
    // but %20 there, and the revocation below sends ~ as %7E while the URL leaves it as it is.
    EXPECT_EQ(body_of(reqs[0]),
              "grant_type=authorization_code&code=co+de%26%3D&redirect_uri=http%3A%2F%2Fapp%2Fcb&client_id=c1"
              "&client_secret=s3cret");
    EXPECT_EQ(line_of(reqs[1]), "POST /oauth/token HTTP/1.1");
    EXPECT_EQ(body_of(reqs[1]), "grant_type=refresh_token&refresh_token=&client_id=c1&client_secret=s3cret");
    // The revocation address is the token URL with /revoke appended, not a setting of its own.
    EXPECT_EQ(line_of(reqs[2]), "POST /oauth/token/revoke HTTP/1.1");
    EXPECT_EQ(body_of(reqs[2]), "token=tok%7E&client_id=c1&client_secret=s3cret");
    // Client credentials travel in the form, so no Authorization header may appear.
    for (const std::string& r : reqs) {
        EXPECT_NE(r.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos) << r;
        EXPECT_EQ(r.find("\r\nAuthorization:"), std::string::npos) << r;
        EXPECT_EQ(r.find("\r\nAccept:"), std::string::npos) << r;
    }
}

TEST_F(OAuthManagerTest, UserInfoSendsTheBearerToken) {
    LoopbackHttpPeer peer(answer("200 OK", R"({"id":"u","email":"e","name":"N"})"));
    // The user info URL carries a query of its own, which has to reach the peer unchanged.
    manager.register_provider(provider("g", peer.url("/t"), peer.url("/me?fields=all")));
    auto u = manager.get_user_info("g", "at.1");
    ASSERT_TRUE(u && *u);
    EXPECT_EQ((*u)->provider, "g");
    EXPECT_EQ((*u)->name, "N");
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(line_of(reqs[0]), "GET /me?fields=all HTTP/1.1");
    EXPECT_NE(reqs[0].find("\r\nAuthorization: Bearer at.1\r\n"), std::string::npos);
    EXPECT_EQ(body_of(reqs[0]), "");
    // A GET without a body should not announce a length either.
    EXPECT_EQ(reqs[0].find("Content-Length"), std::string::npos);

    // A token that would end the header line is refused before sending.
    auto bad = manager.get_user_info("g", "x\r\nX-Injected: 1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ZELKError::Kind::ExternalError);
    // Still the one request from before, so the refused token never reached the peer.
    EXPECT_EQ(peer.requests().size(), 1u);
}

// 110,000 members fit under the body cap; such an answer took 20 s to read,
// after the transfer and so past the time-out, when each member was looked
// up among those before it. It must read in well under a second, or, on a
// build or machine too slow for that, about as fast as the same members one
// level down, which are passed over unread.
TEST_F(OAuthManagerTest, AnswerOfManyMembersIsReadQuickly) {
    // Three digits from 62 symbols give 62^3 = 238,328 names, enough to keep all 110,000 distinct.
    // The lowest digit comes first: 0 gives 000 and 62 gives 010. Each member takes 8 bytes,
    // 880,000 in total, and no three-letter name collides with a member that the reader looks for.
    constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string members;
    for (std::size_t i = 0; i < 110'000; ++i) {
        members += ",\"";
        for (std::size_t n = i, k = 0; k < 3; ++k, n /= kDigits.size()) members.push_back(kDigits[n % kDigits.size()]);
        members += "\":0";
    }
    const std::string head = R"({"access_token":"at","id":"u","email":"e")";
    const std::string flat = head + members + "}";
    // The members string begins with a comma, so the inner object needs the "x" member in front of
    // it to stay valid JSON.
    const std::string nested = head + R"(,"n":{"x":0)" + members + "}}";
    // The nested body is the longer of the two, so this check covers both. Over the cap, the test
    // would measure a refusal instead of a read.
    ASSERT_LT(nested.size(), OAuthHttpSettings{}.max_body_bytes);

    using Clock = std::chrono::steady_clock;
    // Each run gets a new peer and manager, and the clock starts only after registration, so the
    // setup is not counted.
    auto timed = [&](const std::string& body, const std::function<void(ZELKOAuthManager&)>& exchange) {
        LoopbackHttpPeer peer(answer("200 OK", body));
        ZELKOAuthManager m(nullptr);
        m.register_provider(provider("g", peer.url("/t"), peer.url("/u")));
        auto start = Clock::now();
        exchange(m);
        return Clock::now() - start;
    };
    // ASSERT macros need a function that returns void. A failure leaves only this lambda, and the
    // timing around it carries on.
    auto code = [](ZELKOAuthManager& m) {
        auto t = m.exchange_code_for_token("g", "c", "r");
        ASSERT_TRUE(t) << t.error().display();
        ASSERT_TRUE(*t);
        EXPECT_EQ((*t)->access_token, "at");
    };
    auto user = [](ZELKOAuthManager& m) {
        auto u = m.get_user_info("g", "at");
        ASSERT_TRUE(u) << u.error().display();
        ASSERT_TRUE(*u);
        EXPECT_EQ((*u)->id, "u");
    };
    // The nested body is timed first because its time sets the limit for the flat one.
    for (const auto& exchange : {std::function<void(ZELKOAuthManager&)>(code), std::function(user)}) {
        auto passed_over = timed(nested, exchange);
        auto read = timed(flat, exchange);
        // The larger bound applies: 0.1 s for the nested body leaves the limit at 1 s, while 0.4 s
        // raises it to 2 s.
        EXPECT_LT(read, std::max<Clock::duration>(std::chrono::seconds(1), 5 * passed_over))
            << "passed over in " << std::chrono::duration<double>(passed_over).count() << " s";
    }
}

TEST_F(OAuthManagerTest, StatusOutsideSuccessIsNoResult) {
    // The body holds an access_token on purpose: outside success it must not be taken for a token,
    // whatever it contains.
    for (const char* status : {"400 Bad Request", "404 Not Found", "503 Unavailable", "302 Found"}) {
        LoopbackHttpPeer peer(answer(status, R"({"error":"invalid_grant","access_token":"x"})"));
        manager.register_provider(provider("g", peer.url("/t"), peer.url("/u")));
        auto t = manager.exchange_code_for_token("g", "c", "r");
        // The exchange itself succeeded, so the outer result is set; only the inner value is
        // empty.
        ASSERT_TRUE(t) << status;
        EXPECT_EQ(*t, std::nullopt) << status;
        auto u = manager.get_user_info("g", "a");
        ASSERT_TRUE(u) << status;
        EXPECT_EQ(*u, std::nullopt) << status;
        auto revoked = manager.revoke_token("g", "a");
        ASSERT_TRUE(revoked);
        EXPECT_FALSE(*revoked) << status;
    }
    // 101 is a final answer outside success, not an interim one to wait past.
    LoopbackHttpPeer switched("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
                              /*silent=*/false, /*raw=*/false, /*hold=*/true);
    manager.register_provider(provider("g", switched.url("/t"), switched.url("/u")));
    auto t = manager.exchange_code_for_token("g", "c", "r");
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ(*t, std::nullopt);
    auto u = manager.get_user_info("g", "a");
    ASSERT_TRUE(u) << u.error().display();
    EXPECT_EQ(*u, std::nullopt);
    auto revoked = manager.revoke_token("g", "a");
    ASSERT_TRUE(revoked) << revoked.error().display();
    EXPECT_FALSE(*revoked);
    // One request for each of the three calls, so an answer outside success is not retried.
    EXPECT_EQ(switched.requests().size(), 3u);

    // A revocation counts any success status it is tested with, including one that has no body.
    LoopbackHttpPeer no_content("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    manager.register_provider(provider("g", no_content.url("/t")));
    EXPECT_TRUE(*manager.revoke_token("g", "a"));
}

TEST_F(OAuthManagerTest, UnknownOrDisabledProviderSendsNothing) {
    // The peer would grant a token if asked, so a request sent by mistake shows up in the results
    // as well as in the request count.
    LoopbackHttpPeer peer(answer("200 OK", R"({"access_token":"at"})"));
    ZELKOAuthProvider p = provider("g", peer.url("/t"), peer.url("/u"));
    p.enabled = false;
    manager.register_provider(p);
    for (const char* id : {"g", "unknown"}) {
        EXPECT_EQ(*manager.exchange_code_for_token(id, "c", "r"), std::nullopt);
        EXPECT_EQ(*manager.refresh_token(id, "r"), std::nullopt);
        EXPECT_EQ(*manager.get_user_info(id, "a"), std::nullopt);
        // A revocation has no optional to leave empty, so it reports false.
        EXPECT_FALSE(*manager.revoke_token(id, "a"));
    }
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(OAuthManagerTest, SilentProviderEndsAtTheTimeOutAndReleasesTheRegistry) {
    LoopbackHttpPeer silent("", /*silent=*/true);
    OAuthHttpSettings fast;
    // Long enough for the 200 ms pause below to fall well inside the exchange, and short enough to
    // keep the test quick.
    fast.timeout = std::chrono::milliseconds(1500);
    ZELKOAuthManager m(nullptr, fast);
    m.register_provider(provider("g", silent.url("/t"), silent.url("/u")));

    std::atomic<bool> registered{false};
    std::atomic<bool> exchange_done{false};
    auto start = std::chrono::steady_clock::now();
    std::thread exchange([&] {
        auto t = m.exchange_code_for_token("g", "c", "r");
        // Set before the assertions, because a failed ASSERT leaves the lambda at once and would
        // skip it.
        exchange_done = true;
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().kind(), ZELKError::Kind::ExternalError);
        EXPECT_NE(t.error().display().find("timed out"), std::string::npos) << t.error().display();
    });
    // Once the peer holds the connection, the exchange holds the read lock:
    // a registration waits for it.
    for (int i = 0; i < 1000 && silent.accepted() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(silent.accepted(), 1u);
    // Registration has to change the registry, so it must wait until the exchange gives up its
    // shared hold.
    std::thread registrar([&] {
        m.register_provider(provider("h"));
        registered = true;
    });
    // Gives the registration ample time to finish if nothing held it back. The exchange must still
    // be running as well, or the blocked registration would prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(registered.load());
    EXPECT_FALSE(exchange_done.load());
    // The exchange ends at its time-out and releases the lock; only then can the registration
    // finish. Joining both makes the checks below free of races.
    exchange.join();
    registrar.join();
    EXPECT_TRUE(registered.load());
    // A loose bound for slow machines: it shows that the wait ends, not how precisely.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(m.get_provider("h"));
}

// Every exchange against a peer that never answers and against peers that
// close in the middle of their answer: an ExternalError by the time-out. A
// revocation reads no body, so an answer cut in its body is whole for it.
TEST_F(OAuthManagerTest, SilentAndCutPeersEndEveryExchangeWithAnError) {
    LoopbackHttpPeer silent("", /*silent=*/true);
    // Closes in the middle of a header line, so no call gets a complete set of headers.
    LoopbackHttpPeer cut_head("HTTP/1.1 200 OK\r\nContent-Type: appl");
    // Announces 80 bytes but sends 18, so the headers are complete and the body is not.
    LoopbackHttpPeer cut_body("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 80\r\n\r\n"
                              "{\"access_token\":\"a");
    OAuthHttpSettings fast;
    fast.timeout = std::chrono::milliseconds(300);
    ZELKOAuthManager m(nullptr, fast);
    using Outcome = std::optional<ZELKError>;  // the error, if any
    // Generic because the calls return different result types; it reduces them to the error alone
    // so that they fit one table.
    auto error_of = [](const auto& r) { return r ? Outcome() : Outcome(r.error()); };
    const std::pair<const char*, std::function<Outcome()>> calls[] = {
        {"code", [&] { return error_of(m.exchange_code_for_token("g", "c", "r")); }},
        {"refresh", [&] { return error_of(m.refresh_token("g", "rt")); }},
        {"user info", [&] { return error_of(m.get_user_info("g", "a")); }},
        {"revoke", [&] { return error_of(m.revoke_token("g", "a")); }},
    };
    for (LoopbackHttpPeer* peer : {&silent, &cut_head, &cut_body}) {
        // The calls name only the id "g", so replacing that entry points all four at the next
        // peer.
        m.register_provider(provider("g", peer->url("/t"), peer->url("/u")));
        for (const auto& [name, call] : calls) {
            const auto start = std::chrono::steady_clock::now();
            Outcome e = call();
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << name;
            // The name is wrapped in a string_view because comparing two const char pointers would
            // compare addresses, not text.
            if (peer == &cut_body && std::string_view(name) == "revoke") {
                EXPECT_FALSE(e) << e->display();
                continue;
            }
            ASSERT_TRUE(e) << name;
            EXPECT_EQ(e->kind(), ZELKError::Kind::ExternalError) << name;
        }
    }
}

TEST_F(OAuthManagerTest, TransportFailuresAreExternalErrors) {
    std::uint16_t port;
    {
        // The inner scope closes the peer while its port number is kept, which leaves a port where
        // nothing should be listening.
        LoopbackHttpPeer gone("");
        port = gone.port();
    }
    const std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/t";
    struct Row {
        std::string token_url;
        std::string part;
    };
    // Each row names a piece of text that identifies the cause: a refused connection, a scheme
    // that is not allowed, and an empty URL.
    const Row rows[] = {
        {refused, "Couldn't connect"},
        {"file:///etc/hostname", "file"},
        {"", "URL"},
    };
    for (const Row& row : rows) {
        // The same bad URL serves both endpoints, so the user info call below fails as well.
        manager.register_provider(provider("g", row.token_url, row.token_url));
        auto t = manager.exchange_code_for_token("g", "c", "r");
        ASSERT_FALSE(t) << row.token_url;
        EXPECT_EQ(t.error().kind(), ZELKError::Kind::ExternalError);
        EXPECT_NE(t.error().display().find(row.part), std::string::npos) << t.error().display();
        // The client secret is part of the form being sent, so the error text is checked for not
        // repeating it.
        EXPECT_EQ(t.error().display().find("s3cret"), std::string::npos);
        auto r = manager.revoke_token("g", "a");
        ASSERT_FALSE(r) << row.token_url;
        auto u = manager.get_user_info("g", "a");
        ASSERT_FALSE(u) << row.token_url;
    }
}

}  // namespace
}  // namespace zelk
