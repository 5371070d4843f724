// The gRPC client against a real gRPC server: grpc++ with a generic callback
// service (no generated code), on a loopback port. grpc++'s headers are
// heavy: they stay in this one file.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "core/diagnostics.hpp"
#include "grpc/client.hpp"

namespace zelk {
namespace {

using Clock = std::chrono::steady_clock;

// Turns text into the byte vector that call() takes and returns, one byte per character and with
// no terminator.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Answers by method name: Echo (the request message back), Empty (a 0-byte
// message), NoField1 (a BytesValue without field 1), NotFound, Unavailable,
// Flaky (UNAVAILABLE once, then Echo), Hang (no answer until cancelled).
class GrpcppPeer {
public:
    // Port 0 lets the system pick a free port. A fixed port lets a test start a second server
    // where the first one was. The port really bound is written to port_ during BuildAndStart(),
    // so port_ means nothing before that.
    explicit GrpcppPeer(int port = 0) {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &port_);
        builder.RegisterCallbackGenericService(&service_);
        server_ = builder.BuildAndStart();
        // A failed bind can leave port_ at 0 even if a server object exists, so both are checked.
        // Throwing stops the test here instead of letting it call a dead endpoint.
        if (!server_ || port_ == 0) throw std::runtime_error("grpc++ peer: cannot listen on loopback");
    }
    // The deadline matters for Hang, which never finishes by itself: after 200 ms the calls still
    // open are cancelled, OnCancel() ends them, and Shutdown() can return.
    ~GrpcppPeer() { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200)); }

    int port() const { return port_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The key is the full path, such as "/echo.Echo/Echo". A method that was never called reads as
    // 0, because the lookup inserts a zero entry.
    int calls(const std::string& method) {
        std::lock_guard lock(service_.m);
        return service_.calls[method];
    }

private:
    // One Service is shared by the reactors of all calls, so its own mutex guards the counters. A
    // reactor's m_ covers just that one call.
    struct Service : grpc::CallbackGenericService {
        std::mutex m;
        std::map<std::string, int> calls;

        grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
            // Nothing here keeps the pointer: the reactor owns itself and is freed in its
            // OnDone().
            return new Reactor(this, ctx);
        }
    };

    class Reactor : public grpc::ServerGenericBidiReactor {
    public:
        // Asks for the request message at once. The answer is chosen in OnReadDone(), when
        // request_ has been filled.
        Reactor(Service* s, grpc::GenericCallbackServerContext* ctx) : s_(s), ctx_(ctx) { StartRead(&request_); }

        void OnReadDone(bool ok) override {
            // Held for the whole choice of reply, so that a cancellation arriving on another
            // thread sees finished_ either before or after it, never half-way.
            std::lock_guard lock(m_);
            if (!ok) return finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
            std::string method = ctx_->method();
            int n;
            {
                std::lock_guard l(s_->m);
                // n is the number of earlier calls of this method on this peer. For Flaky the
                // first call gets n = 0 and fails, the second gets n = 1 and is echoed.
                n = s_->calls[method]++;
            }
            auto reply = [&](std::vector<std::uint8_t> message) {
                // The slice takes its own copy of the bytes, so the local vector may go away while
                // the write is still running.
                grpc::Slice slice(message.data(), message.size());
                reply_ = grpc::ByteBuffer(&slice, 1);
                finished_ = true;
                StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
            };
            if (method.ends_with("/Echo") || (method.ends_with("/Flaky") && n > 0)) {
                finished_ = true;
                // The request buffer is sent back as it came, without being parsed, so the client
                // gets exactly the message it encoded.
                StartWriteAndFinish(&request_, grpc::WriteOptions(), grpc::Status::OK);
            } else if (method.ends_with("/Empty")) {
                reply({});
            } else if (method.ends_with("/NoField1")) {
                // Fields 2 (a varint) and 3 (four fixed bytes) are well formed but unknown to a
                // BytesValue. The client has to skip them and return an empty payload.
                reply({0x10, 0x05, 0x1D, 1, 2, 3, 4});
            } else if (method.ends_with("/NotFound")) {
                finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "no such thing"));
            } else if (method.ends_with("/Unavailable") || method.ends_with("/Flaky")) {
                finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down for now"));
            } else if (!method.ends_with("/Hang")) {
                // Hang is left out of this branch on purpose: it starts no reply, and the call
                // stays open until OnCancel().
                finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method"));
            }
        }
        // Runs when the client gives up or the server shuts down. For Hang it is what ends the
        // call; if a reply was already started, finish() ignores it.
        void OnCancel() override {
            std::lock_guard lock(m_);
            finish(grpc::Status::CANCELLED);
        }
        // The last callback of a call, so nothing uses the reactor or its buffers afterwards. It
        // matches the new in CreateReactor().
        void OnDone() override { delete this; }

    private:
        // Both callers hold m_. The flag is set before Finish(), since a call may be given just
        // one final status.
        void finish(grpc::Status st) {
            if (finished_) return;
            finished_ = true;
            Finish(st);
        }
        Service* s_;
        grpc::GenericCallbackServerContext* ctx_;
        std::mutex m_;
        bool finished_ = false;
        // Members rather than locals, because reads and writes go on after the function that
        // started them has returned.
        grpc::ByteBuffer request_, reply_;
    };

    Service service_;
    int port_ = 0;
    // Declared after service_, so it is destroyed first and the service outlives the server that
    // calls into it.
    std::unique_ptr<grpc::Server> server_;
};

// A client already connected to the peer. The timeout is set before connect() because a later
// change does not reach the open connection. The constructor uses EXPECT, as gtest's ASSERT macros
// cannot be used in constructors.
struct Connected {
    explicit Connected(const GrpcppPeer& peer, Duration timeout = Duration::from_secs(5)) : client(peer.endpoint()) {
        client.with_timeout(timeout);
        client.with_retry(3, Duration{0, 10'000'000});
        auto c = client.connect();
        EXPECT_TRUE(c) << c.error().display();
    }
    ZELKGrpcClient client;
};

TEST(GrpcClientGrpcpp, Replies) {
    GrpcppPeer peer;
    Connected c(peer);
    auto r = c.client.call("echo.Echo", "Echo", bytes("hello"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, bytes("hello"));
    r = c.client.call("echo.Echo", "Echo", {});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    r = c.client.call("echo.Echo", "Empty", bytes("x"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    r = c.client.call("echo.Echo", "NoField1", bytes("x"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(r->empty());
    // A large payload both ways.
    std::vector<std::uint8_t> big(1 << 20);
    // Multiplying by 7 and cutting to a byte gives a pattern that runs through all 256 values, for
    // example i = 37 gives 259, stored as 3. Lost or shifted chunks therefore show up.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    r = c.client.call("echo.Echo", "Echo", big);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, big);
    auto s = c.client.get_stats();
    EXPECT_EQ(s.requests_received, 5u);
    EXPECT_EQ(s.requests_completed, 5u);
    EXPECT_EQ(s.requests_failed, 0u);
    // Received counts the payloads handed to call(): "hello", nothing, "x", "x" and the large one.
    // Sent counts the payloads given back. Neither includes the message wrapper or framing.
    EXPECT_EQ(s.bytes_received, 5u + 0 + 1 + 1 + big.size());
    EXPECT_EQ(s.bytes_sent, 5u + big.size());
    EXPECT_EQ(s.active_connections, 0u);
}

TEST(GrpcClientGrpcpp, RequestIdsAndLifecycleLines) {
    GrpcppPeer peer;
    // Created before the client, so that it also catches the line written when the client is
    // destroyed.
    diag::CaptureSink sink;
    {
        ZELKGrpcClient client(peer.endpoint());
        client.disconnect();  // nothing held: the line is still written
        EXPECT_FALSE(client.call("echo.Echo", "Echo", bytes("x")));  // takes no request id
        ASSERT_TRUE(client.connect());
        ASSERT_TRUE(client.call("echo.Echo", "Echo", bytes("x")));
        ASSERT_TRUE(client.call("echo.Echo", "Echo", bytes("x")));
    }  // release disconnects
    std::vector<std::string> want = {
        "gRPC client disconnected from " + peer.endpoint(),
        "gRPC client connected to " + peer.endpoint(),
        "gRPC call: /echo.Echo/Echo (request_id=0)",
        "gRPC call: /echo.Echo/Echo (request_id=1)",
        "gRPC client disconnected from " + peer.endpoint(),
    };
    // The refused call leaves no line, and the first accepted one has id 0. The order of the lines
    // is part of the check.
    EXPECT_EQ(sink.messages("zelk::grpc::client"), want);
}

TEST(GrpcClientGrpcpp, StatusesAndRetries) {
    GrpcppPeer peer;
    diag::CaptureSink sink;
    Connected c(peer);

    auto r = c.client.call("echo.Echo", "NotFound", bytes("x"));
    ASSERT_FALSE(r);
    // Just the start is compared, since the metadata that follows is up to the real server.
    EXPECT_TRUE(r.error().display().starts_with(
        "gRPC error: Client error: RPC call failed: status: NOT_FOUND, message: \"no such thing\", details: [], metadata: {"))
        << r.error().display();
    EXPECT_EQ(peer.calls("/echo.Echo/NotFound"), 1);

    r = c.client.call("echo.Echo", "Unavailable", bytes("x"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with(
        "gRPC error: Client error: RPC call failed: status: UNAVAILABLE, message: \"down for now\""));
    // One first attempt and three retries. NOT_FOUND above was sent once with the same retry
    // setting.
    EXPECT_EQ(peer.calls("/echo.Echo/Unavailable"), 4);

    r = c.client.call("echo.Echo", "Flaky", bytes("back"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, bytes("back"));

    auto s = c.client.get_stats();
    // Failures are counted per attempt, not per call: one for NotFound, four for Unavailable and
    // the first try of Flaky. Flaky still counts as completed.
    EXPECT_EQ(s.requests_failed, 1u + 4 + 1);
    EXPECT_EQ(s.requests_completed, 1u);
    std::vector<std::string> want = {
        "gRPC client connected to " + peer.endpoint(),
        "gRPC call: /echo.Echo/NotFound (request_id=0)",
        "gRPC call: /echo.Echo/Unavailable (request_id=1)",
        "Retrying gRPC call (attempt 1/3)",
        "Retrying gRPC call (attempt 2/3)",
        "Retrying gRPC call (attempt 3/3)",
        "gRPC call: /echo.Echo/Flaky (request_id=2)",
        "Retrying gRPC call (attempt 1/3)",
    };
    // Retries stay under the request id of their call: each call writes one id line, and the
    // attempt number starts again at 1.
    EXPECT_EQ(sink.messages("zelk::grpc::client"), want);
}

TEST(GrpcClientGrpcpp, TimeoutIsCancelledAndNotRetried) {
    GrpcppPeer peer;
    // The timeout in force is the one set before connect.
    Connected c(peer, Duration{0, 300'000'000});
    // Must have no effect on this connection. If it had, the call would run for 30 seconds and
    // break the 5 second limit below.
    c.client.with_timeout(Duration::from_secs(30));
    auto t0 = Clock::now();
    auto r = c.client.call("echo.Echo", "Hang", bytes("x"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with(
        "gRPC error: Client error: RPC call failed: status: CANCELLED, message: \"Timeout expired\""));
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    // Three retries are allowed, yet the server saw one call: a timeout ends the call for good.
    EXPECT_EQ(peer.calls("/echo.Echo/Hang"), 1);
    // The connection goes on serving.
    EXPECT_TRUE(c.client.call("echo.Echo", "Echo", bytes("y")));
}

TEST(GrpcClientGrpcpp, ReconnectsAfterAServerRestart) {
    auto peer = std::make_unique<GrpcppPeer>();
    int port = peer->port();
    Connected c(*peer);
    ASSERT_TRUE(c.client.call("echo.Echo", "Echo", bytes("one")));
    // The old server has to be gone before the new one is built, because both use the same port
    // and the client keeps its endpoint.
    peer.reset();
    peer = std::make_unique<GrpcppPeer>(port);
    auto r = c.client.call("echo.Echo", "Echo", bytes("two"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, bytes("two"));

    // A second connect replaces the connection; a failing one keeps it.
    ASSERT_TRUE(c.client.connect());
    // Unlike a connection lost to a restart, one closed by disconnect() is not reopened by the
    // next call, which fails instead.
    c.client.disconnect();
    EXPECT_FALSE(c.client.is_connected());
    r = c.client.call("echo.Echo", "Echo", bytes("three"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "gRPC error: Client error: Not connected to gRPC server");
}

}  // namespace
}  // namespace zelk
