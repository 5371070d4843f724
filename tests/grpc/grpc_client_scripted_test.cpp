// The gRPC client against a scripted HTTP/2 peer: what goes on the wire, and
// every reply a real server will not send (resets, GOAWAY, HTTP statuses
// without grpc-status, bad messages, floods, silence, half replies).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "core/diagnostics.hpp"
#include "grpc/client.hpp"
#include "scripted_peer.hpp"

namespace zelk {
namespace {

using test::framed;
using test::PeerReply;
using test::PeerRequest;
using test::ScriptedPeer;
using Clock = std::chrono::steady_clock;

// Tests with a silent peer wait this long in full, so it is kept short.
constexpr Duration kShortTimeout{0, 400'000'000};

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A reply that is correct in its headers and trailers, whatever the body. A test that passes a bad
// body can thus put the failure down to the body alone.
PeerReply ok_reply(std::vector<std::uint8_t> data) {
    PeerReply r;
    r.headers = {{":status", "200"}, {"content-type", "application/grpc"}};
    r.data = std::move(data);
    r.trailers = {{"grpc-status", "0"}};
    return r;
}

// A connected client that does not retry unless asked, so one failing call means one request at
// the peer. Retries have no pause between them, which keeps the tests quick.
struct Client {
    explicit Client(std::uint16_t port, std::uint32_t retries = 0)
        : client("http://127.0.0.1:" + std::to_string(port)) {
        client.with_retry(retries, Duration{});
        client.with_timeout(kShortTimeout);
        auto c = client.connect();
        EXPECT_TRUE(c) << c.error().display();
    }
    // The error text of a call that must fail.
    std::string fails(std::string_view payload = "hi") {
        auto r = client.call("svc", "M", bytes(payload));
        EXPECT_FALSE(r);
        // An unexpected success is reported above and gives an empty string here, so that error()
        // is not read from a result that holds a value.
        return r ? std::string() : r.error().display();
    }
    ZELKGrpcClient client;
};

TEST(GrpcClientScripted, RequestOnTheWire) {
    // The reply is a field 1 of two bytes, "ok", behind the length prefix that framed() adds. The
    // caller must get just those two bytes.
    ScriptedPeer peer([](const PeerRequest&) { return ok_reply(framed({0x0A, 0x02, 'o', 'k'})); });
    Client c(peer.port());
    auto r = c.client.call("pkg.Svc", "Do", bytes("hello"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, bytes("ok"));
    ASSERT_TRUE(c.client.call("pkg.Svc", "Do", {}));
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The pseudo-headers come first, as HTTP/2 demands. The position of ":path" also matters to a
    // later test, which reads it by index.
    test::Headers want = {{":method", "POST"},
                          {":scheme", "http"},
                          {":path", "/pkg.Svc/Do"},
                          {":authority", "127.0.0.1:" + std::to_string(peer.port())},
                          {"content-type", "application/grpc"},
                          {"te", "trailers"},
                          {"user-agent", "zelk/0.1.8"}};
    EXPECT_EQ(reqs[0].headers, want);
    // The payload is wrapped as field 1: tag 0x0A, length 5, then the text. For an empty payload
    // the field is left out altogether.
    EXPECT_EQ(reqs[0].body, framed({0x0A, 0x05, 'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(reqs[1].body, framed({}));  // an empty payload is an empty message
}

TEST(GrpcClientScripted, ResetCodes) {
    // Pairs an HTTP/2 reset code with the gRPC status it must become. Codes 0x0 to 0xd are the
    // ones HTTP/2 defines; 0x99 stands for an unknown code.
    struct Case {
        std::uint32_t code;
        const char* status;
    } cases[] = {{0x0, "INTERNAL"},         {0x1, "INTERNAL"},        {0x2, "INTERNAL"},  {0x3, "INTERNAL"},
                 {0x4, "INTERNAL"},         {0x5, "UNKNOWN"},         {0x6, "UNKNOWN"},   {0x7, "UNAVAILABLE"},
                 {0x8, "CANCELLED"},        {0x9, "INTERNAL"},        {0xa, "INTERNAL"},  {0xb, "RESOURCE_EXHAUSTED"},
                 {0xc, "PERMISSION_DENIED"}, {0xd, "UNKNOWN"},        {0x99, "UNKNOWN"}};
    std::uint32_t code = 0;
    // The handler reads code by reference, so one peer and one connection setup serve all cases.
    // The loop changes it between calls, when no request is waiting.
    ScriptedPeer peer([&](const PeerRequest&) {
        PeerReply r;
        r.rst = code;
        return r;
    });
    Client c(peer.port());
    for (const auto& k : cases) {
        code = k.code;
        std::string text = c.fails();
        EXPECT_TRUE(text.starts_with(std::string("gRPC error: Client error: RPC call failed: status: ") + k.status +
                                     ", message: \"HTTP/2 stream reset: "))
            << k.code << ": " << text;
    }
    // A reset after the reply's headers keeps their metadata.
    code = 0x8;
    // This peer sends headers before the reset, so the error has to carry what had already
    // arrived.
    ScriptedPeer late([](const PeerRequest&) {
        PeerReply r;
        r.headers = {{":status", "200"}, {"x-seen", "yes"}};
        r.rst = 0x8;
        return r;
    });
    Client d(late.port());
    std::string late_text = d.fails();
    EXPECT_NE(late_text.find("metadata: {\"x-seen\": \"yes\"}"), std::string::npos) << late_text;
}

TEST(GrpcClientScripted, HttpStatusWithoutGrpcStatus) {
    // Pairs an HTTP status with the gRPC status reported in its place. Even 200 is an error here,
    // because without grpc-status nobody has said that the call succeeded.
    struct Case {
        int http;
        const char* status;
    } cases[] = {{400, "INTERNAL"},    {401, "UNAUTHENTICATED"}, {403, "PERMISSION_DENIED"}, {404, "UNIMPLEMENTED"},
                 {429, "UNAVAILABLE"}, {502, "UNAVAILABLE"},     {503, "UNAVAILABLE"},       {504, "UNAVAILABLE"},
                 {500, "UNKNOWN"},     {200, "UNKNOWN"}};
    int http = 0;
    ScriptedPeer peer([&](const PeerRequest&) {
        PeerReply r;
        // No body and no trailers are set, so grpc-status is missing everywhere and the client
        // must fall back to ":status".
        r.headers = {{":status", std::to_string(http)}};
        return r;
    });
    Client c(peer.port());
    for (const auto& k : cases) {
        http = k.http;
        EXPECT_EQ(c.fails(), std::string("gRPC error: Client error: RPC call failed: status: ") + k.status +
                                 ", message: \"grpc-status header missing, mapped from HTTP status code " +
                                 std::to_string(k.http) + "\", details: [], metadata: {}");
    }
}

TEST(GrpcClientScripted, BadReplyMessages) {
    struct Case {
        const char* name;
        // The raw body. Three cases need numbers: the too large one announces 0x00400001 = 4194305
        // bytes, one over the limit, and sends none of them, so the prefix alone must fail it; the
        // bad varint still asks for more after its tenth byte, the longest allowed; half a message
        // promises 9 bytes and has one.
        std::vector<std::uint8_t> data;
        const char* want;  // start of the status text
    } cases[] = {
        {"compressed", framed({0x0A, 0x00}, 1), "status: INTERNAL, message: \"compressed reply message"},
        {"bad flag", framed({}, 7), "status: INTERNAL, message: \"invalid compressed flag"},
        {"too large", {0, 0x00, 0x40, 0x00, 0x01},
         "status: RESOURCE_EXHAUSTED, message: \"received message larger than max (4194305 vs. 4194304)\""},
        {"bad varint", framed({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
         "status: INTERNAL, message: \"failed to decode the reply: invalid varint"},
        {"length beyond", framed({0x0A, 0x05, 'a'}), "status: INTERNAL, message: \"failed to decode the reply: length beyond"},
        {"group wire type", framed({0x0B}), "status: INTERNAL, message: \"failed to decode the reply: wire type 3"},
        {"two messages",
         [] {
             auto a = framed({0x0A, 0x01, 'a'});
             auto b = framed({0x0A, 0x01, 'b'});
             // Two complete messages back to back in one body. Each is valid alone, but a unary
             // call has one reply.
             a.insert(a.end(), b.begin(), b.end());
             return a;
         }(),
         "status: INTERNAL, message: \"more than one message"},
        {"half a message", {0, 0, 0, 0, 9, 0x0A}, "status: INTERNAL, message: \"reply ended inside a message"},
        {"no message", {}, "status: INTERNAL, message: \"Missing response message.\""},
    };
    // Set before each call and read by the peer's handler. Connecting sends no request to the
    // handler, so the null is not followed.
    const Case* current = nullptr;
    ScriptedPeer peer([&](const PeerRequest&) { return ok_reply(current->data); });
    // Retries are switched on to show which of these errors are tried again: a broken message is
    // not, RESOURCE_EXHAUSTED is.
    Client c(peer.port(), 3);
    for (const auto& k : cases) {
        current = &k;
        std::string text = c.fails();
        EXPECT_NE(text.find(std::string("RPC call failed: ") + k.want), std::string::npos) << k.name << ": " << text;
    }
    // Only the oversized message was retried (3 more requests).
    EXPECT_EQ(peer.requests().size(), std::size(cases) + 3);
    // Nine cases and three retries make 12 failures, the same as the number of requests, since
    // each attempt counts.
    EXPECT_EQ(c.client.get_stats().requests_failed, std::size(cases) + 3);
}

TEST(GrpcClientScripted, StatusDetailsMetadataAndTrailersOnly) {
    ScriptedPeer peer([](const PeerRequest& req) {
        PeerReply r;
        // Index 2 is ":path", in the header order that RequestOnTheWire checks.
        if (req.headers[2].second == "/svc/TrailersOnly") {
            // A trailers-only reply: the status stands in the first header block and nothing
            // follows. In the message "%20" becomes a space, while "%zz" and the lone "%" are not
            // valid escapes and stay as they are.
            r.headers = {{":status", "200"},
                         {"content-type", "application/grpc"},
                         {"grpc-status", "5"},
                         {"grpc-message", "gone%20away%zz%"}};
            return r;
        }
        r.headers = {{":status", "200"}, {"content-type", "application/grpc"}, {"x-a", "1"}};
        // The details are base64 without padding and must be shown as the bytes 8 and 5. The value
        // of x-c looks like a status name but is plain metadata; the real status is 3.
        r.trailers = {{"grpc-status", "3"},
                      {"grpc-message", "bad \"arg\""},
                      {"grpc-status-details-bin", "CAU"},
                      {"x-b-bin", "AAEC"},
                      {"x-c", "UNAVAILABLE"}};
        return r;
    });
    Client c(peer.port(), 2);
    auto r = c.client.call("svc", "TrailersOnly", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "gRPC error: Client error: RPC call failed: status: NOT_FOUND, message: \"gone away%zz%\", details: [], "
              "metadata: {}");
    // The metadata joins headers and trailers, without the gRPC fields and the content type.
    // Binary values show just their size, and quotes in the message are escaped.
    r = c.client.call("svc", "Details", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "gRPC error: Client error: RPC call failed: status: INVALID_ARGUMENT, message: \"bad \\\"arg\\\"\", "
              "details: [8, 5], metadata: {\"x-a\": \"1\", \"x-b-bin\": [3 bytes], \"x-c\": \"UNAVAILABLE\"}");
    // A retryable word anywhere in the text retries: 1 + 1 + 2 requests.
    EXPECT_EQ(peer.requests().size(), 4u);
}

TEST(GrpcClientScripted, HeaderFloodFailsTheCall) {
    ScriptedPeer peer([](const PeerRequest&) {
        auto r = ok_reply(framed({}));
        // The values alone come to 400 * 90 = 36000 bytes, more than twice the 16384 allowed. The
        // rest of the reply is valid, so the size of the headers is what fails the call.
        for (int i = 0; i < 400; ++i) r.headers.emplace_back("x-flood-" + std::to_string(i), std::string(90, 'v'));
        return r;
    });
    Client c(peer.port());
    EXPECT_NE(c.fails().find("status: INTERNAL, message: \"reply headers larger than max (16384 bytes)\""),
              std::string::npos);
}

TEST(GrpcClientScripted, GoawayRefusesTheStreamAndTheNextAttemptReconnects) {
    int n = 0;
    ScriptedPeer peer([&](const PeerRequest&) {
        // n counts requests over all connections of this peer: the first gets the GOAWAY, later
        // ones a normal reply.
        if (n++ == 0) {
            PeerReply r;
            r.goaway = 0x0;  // last stream id 0: this stream was never processed
            r.silent = false;
            return r;
        }
        return ok_reply(framed({0x0A, 0x01, 'x'}));
    });
    Client c(peer.port());
    // With no retries the refusal reaches the caller. The next call then has to open a second
    // connection by itself, without a new connect().
    std::string text = c.fails();
    EXPECT_NE(text.find("status: UNAVAILABLE"), std::string::npos) << text;
    auto r = c.client.call("svc", "M", bytes("a"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(peer.connections(), 2);
}

TEST(GrpcClientScripted, GoawayThenCloseMapsItsCode) {
    ScriptedPeer peer([](const PeerRequest&) {
        PeerReply r;
        r.goaway = 0xb;
        // The stream counts as accepted here, so the GOAWAY does not refuse it. The close that
        // follows ends it, and the status comes from the GOAWAY's code: 0xb gives
        // RESOURCE_EXHAUSTED, as it does for a reset.
        r.goaway_keeps_stream = true;
        r.close = true;
        return r;
    });
    Client c(peer.port());
    EXPECT_NE(c.fails().find("status: RESOURCE_EXHAUSTED, message: \"HTTP/2 connection closed by GOAWAY: "),
              std::string::npos);
}

// Each call ends within its time limit with an error, whatever the peer does.
TEST(GrpcClientScripted, SilentAndVanishingPeers) {
    {
        // Accepts and never answers, not even the handshake.
        ScriptedPeer mute([](const PeerRequest&) { return PeerReply{}; }, ScriptedPeer::Mode::Mute);
        // Built by hand, because the Client helper expects its connect() to succeed. Here
        // connect() itself must give up within the timeout.
        ZELKGrpcClient client("http://127.0.0.1:" + std::to_string(mute.port()));
        client.with_timeout(kShortTimeout);
        auto t0 = Clock::now();
        auto r = client.connect();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "gRPC error: Connection failed: Connection failed: transport error");
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
        EXPECT_FALSE(client.is_connected());
    }
    {
        // Completes the handshake, never answers the call: not retried.
        diag::CaptureSink sink;
        ScriptedPeer silent([](const PeerRequest&) {
            PeerReply r;
            r.silent = true;
            return r;
        });
        // Three retries are allowed so that the checks below mean something: one request and no
        // "Retrying" line show that a timeout is final.
        Client c(silent.port(), 3);
        auto t0 = Clock::now();
        EXPECT_EQ(c.fails(),
                  "gRPC error: Client error: RPC call failed: status: CANCELLED, message: \"Timeout expired\", "
                  "details: [], metadata: {}");
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
        EXPECT_EQ(silent.requests().size(), 1u);
        for (const auto& m : sink.messages("zelk::grpc::client")) EXPECT_FALSE(m.starts_with("Retrying"));
    }
    {
        // Closes half-way through the reply.
        ScriptedPeer half([](const PeerRequest&) {
            // The prefix promises 20 bytes but 5 follow before the connection closes. That is a
            // transport error, unlike a stream that ends properly inside a message, which gives
            // INTERNAL.
            auto r = ok_reply({0, 0, 0, 0, 20, 0x0A, 18, 'p', 'a', 'r'});
            r.close = true;
            return r;
        });
        Client c(half.port());
        auto t0 = Clock::now();
        EXPECT_NE(c.fails().find("status: UNKNOWN, message: \"transport error\""), std::string::npos);
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
        // The next attempt opens a new connection (the peer closes it again).
        EXPECT_NE(c.fails().find("status: UNKNOWN"), std::string::npos);
        // The two calls used one connection each: the broken one was not used again.
        EXPECT_EQ(half.connections(), 2);
    }
}

// A host that exits halts the client while another thread waits in a call
// bounded by 90 s: the call ends at once, and so does every later one.
TEST(GrpcClientScripted, HaltCutsTheCallInFlightAndRefusesLaterOnes) {
    constexpr std::string_view kHalted = "gRPC error: Client error: Client halted: the process is exiting";
    // Far above the waits checked below, so a call that returns early was ended by halt() and not
    // by its timeout.
    const Duration kLong = Duration::from_secs(90);
    ScriptedPeer mute([](const PeerRequest&) { return PeerReply{}; }, ScriptedPeer::Mode::Mute);
    ScriptedPeer silent([](const PeerRequest&) {
        PeerReply r;
        r.silent = true;
        return r;
    });
    // The two places where a thread can be stuck: in connect(), when the handshake gets no answer,
    // and in call(), on a connection that is already open.
    struct Case {
        const char* what;
        std::uint16_t port;
        bool connect_first;
    };
    for (const Case& k : {Case{"connect to a peer that never answers", mute.port(), false},
                          Case{"a call the peer never answers", silent.port(), true}}) {
        SCOPED_TRACE(k.what);
        auto t0 = Clock::now();
        {
            ZELKGrpcClient client("http://127.0.0.1:" + std::to_string(k.port));
            client.with_timeout(kLong);
            if (k.connect_first) {
                ASSERT_TRUE(client.connect());
            }
            // Runs on its own thread, so that this one is free to halt. The future is declared
            // after the client and is destroyed first, which waits for the thread before the
            // client goes away.
            auto call = std::async(std::launch::async, [&]() -> Result<void> {
                if (!k.connect_first) return client.connect();
                auto r = client.call("svc", "M", bytes("hi"));
                if (!r) return std::unexpected(r.error());
                return {};
            });
            // Still waiting after 300 ms, so halt() below has to wake a blocked call, not just
            // refuse one that has yet to start.
            ASSERT_EQ(call.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
            client.halt();
            ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            auto r = call.get();
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), kHalted);
            // A halt is permanent: unlike after disconnect(), even connect() is refused, and with
            // the same text.
            EXPECT_EQ(client.connect().error().display(), kHalted);
            EXPECT_EQ(client.call("svc", "M", bytes("hi")).error().display(), kHalted);
            // Halting a second time must do no harm.
            client.halt();
        }
        // Measured after the inner block, so it covers the client's destruction too, which must
        // not wait for the timeout either.
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(20));  // wide for loaded machines; the limit is 90 s
    }
}

TEST(GrpcClientScripted, ReopenFailureIsUnavailable) {
    auto peer = std::make_unique<ScriptedPeer>([](const PeerRequest&) {
        auto r = ok_reply(framed({}));
        // Leaves the client with a dead connection that it still has to notice. Without trailers
        // this first call fails as well, which fails() requires.
        r.close = true;  // answers, then closes the connection
        r.trailers.clear();
        return r;
    });
    // Kept in a local, since the client is built from it and the peer is destroyed later in the
    // test.
    std::uint16_t port = peer->port();
    Client c(port);
    c.fails();
    peer.reset();  // nothing listens any more
    // The client finds its connection closed and tries to open a new one, which fails. That is
    // reported as a failed call with a gRPC status, not as the error that connect() gives.
    std::string text = c.fails();
    EXPECT_TRUE(text.starts_with("gRPC error: Client error: RPC call failed: status: UNAVAILABLE, message: \""))
        << text;
    // Stays true although no connection is open: a failed reopening does not put the client in the
    // state that disconnect() leaves, so a later call may try again.
    EXPECT_TRUE(c.client.is_connected());
}

}  // namespace
}  // namespace zelk
