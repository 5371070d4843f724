// The request server's wire format, the registry and the error texts.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "grpc/grpc_error.hpp"
#include "grpc/request_wire.hpp"
#include "grpc/service_registry.hpp"

namespace zelk {
namespace {

using namespace grpc_wire;

// A view without a copy: the characters must outlive the span, which string literals do.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(GrpcErrorTest, DisplaysAndConverts) {
    EXPECT_EQ(GrpcError::server("x").to_error().display(), "gRPC error: Server error: x");
    EXPECT_EQ(GrpcError::client("x").to_error().display(), "gRPC error: Client error: x");
    EXPECT_EQ(GrpcError::service_not_found("calc").to_error().display(), "gRPC error: Service not found: calc");
    EXPECT_EQ(GrpcError::connection_failed("x").to_error().display(), "gRPC error: Connection failed: x");
    EXPECT_EQ(GrpcError::timeout().to_error().display(), "gRPC error: Request timeout");
    EXPECT_EQ(GrpcError::timeout().to_error().kind(), ZELKError::Kind::Other);
}

TEST(GrpcWireTest, RequestPathTable) {
    // The second piece of a line holding ":path" is the path. Its leading slashes go, then the
    // first slash left divides service from method: "/calc/add/x" gives "calc" and "add/x", while
    // "//x" has no slash left and does not qualify.
    struct Case {
        std::string request;
        const char* service;  // nullptr: no qualifying line
        const char* method;
    };
    const Case cases[] = {
        {"POST x\r\n:path /calc/add\r\n\r\nabc", "calc", "add"},
        {":path calc/add", "calc", "add"},
        {":path //calc/add", "calc", "add"},
        {":path: /calc/add", "calc", "add"},
        {":path /calc/add/x", "calc", "add/x"},
        {":path /calc/", "calc", ""},
        {":path //x", nullptr, nullptr},
        {":path /calc", nullptr, nullptr},
        {"GET :path /calc/add", nullptr, nullptr},  // the second piece is ":path" itself
        {":path:", nullptr, nullptr},
        {"x-:path\t/a/b", "a", "b"},                      // the first piece is whatever it is
        {":path\xE2\x80\x83/a/b", "a", "b"},              // EM SPACE splits too
        {":path\xC2\xA0/a/b\r", "a", "b"},               // NO-BREAK SPACE; the CR goes with the line end
        {"\xff\xfe\n:path /s\xff/m\n", "s\xEF\xBF\xBD", "m"},  // text view: invalid bytes become U+FFFD
        {":path /calc\n:path /svc/m", "svc", "m"},       // a line that does not qualify is skipped
        {"\n\n", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto r = parse_request_path(c.request);
        if (!c.service) {
            ASSERT_FALSE(r) << c.request;
            // Failure has one text whatever the reason, so the table needs no column for it.
            EXPECT_EQ(r.error().display(), "gRPC error: Server error: Invalid request path");
            continue;
        }
        ASSERT_TRUE(r) << c.request;
        EXPECT_EQ(r->first, c.service) << c.request;
        EXPECT_EQ(r->second, c.method) << c.request;
    }
}

TEST(GrpcWireTest, BodyIsWhatFollowsTheHeaderBlock) {
    // The body starts after the first empty line. If "\r\n\r\n" is missing or incomplete the body
    // is empty, and a second one belongs to the body.
    EXPECT_EQ(request_body(bytes("h\r\n:path /a/b\r\n\r\nabc")).size(), 3u);
    EXPECT_EQ(request_body(bytes(":path /a/b\r\nabc")).size(), 0u);
    EXPECT_EQ(request_body(bytes(":path /a/b\r\n\r\n")).size(), 0u);
    EXPECT_EQ(request_body(bytes("\r\n\r")).size(), 0u);
    auto body = request_body(bytes("\r\n\r\n\r\n\r\nx"));
    EXPECT_EQ(std::string(body.begin(), body.end()), "\r\n\r\nx");
}

TEST(GrpcWireTest, RepliesByteForByte) {
    const std::string head = "HTTP/2.0 200 OK\r\ncontent-type: application/grpc\r\n\r\n";
    ASSERT_EQ(head.size(), 51u);
    auto ok = build_grpc_response(bytes("ok"));
    // 51 bytes of head, 4 of length, 2 of body and 20 of trailer make 77; the empty body gives 75.
    EXPECT_EQ(ok.size(), 77u);
    // The explicit 4 is needed because the literal begins with zero bytes. This length has no flag
    // byte before it, unlike the prefix of the client's message.
    EXPECT_EQ(text(ok), head + std::string("\0\0\0\2", 4) + "ok" + "\r\ngrpc-status: 0\r\n\r\n");
    EXPECT_EQ(build_grpc_response({}).size(), 75u);
    std::vector<std::uint8_t> big(300, 7);
    auto r300 = build_grpc_response(big);
    // Index 51 is the first byte after the head; 300 is 0x0000012C, most significant byte first.
    EXPECT_EQ(r300[51], 0);
    EXPECT_EQ(r300[52], 0x00);
    EXPECT_EQ(r300[53], 0x01);
    EXPECT_EQ(r300[54], 0x2C);

    auto boom = build_grpc_error_response("boom");
    // An error reply has no length field: 51 bytes of head, 18 for the status line with its line
    // breaks, 18 for the message line and 4 to end it.
    EXPECT_EQ(boom.size(), 91u);
    EXPECT_EQ(text(boom), head + "\r\ngrpc-status: 2\r\ngrpc-message: boom\r\n\r\n");
    // A message cannot forge reply lines; other bytes pass unchanged.
    auto forged = build_grpc_error_response("x\r\ngrpc-status: 0\x7f\x01 \xc3\xa9");
    EXPECT_EQ(text(forged), head + "\r\ngrpc-status: 2\r\ngrpc-message: x%0D%0Agrpc-status: 0%7F%01 \xc3\xa9\r\n\r\n");
}

// A service that answers each call with its fixed reply, ignoring method and payload, so the reply
// tells which registration was found.
struct Named : ZELKGrpcService {
    explicit Named(std::string n, std::string reply = {}) : name(std::move(n)), reply(std::move(reply)) {}
    Result<std::vector<std::uint8_t>> handle_request(std::string_view, std::span<const std::uint8_t>) override {
        return std::vector<std::uint8_t>(reply.begin(), reply.end());
    }
    std::string service_name() const override { return name; }
    std::string name, reply;
};

TEST(GrpcRegistryTest, CopiesShareOneTableAndNamesReplace) {
    ZELKGrpcServiceRegistry a;
    EXPECT_TRUE(a.list_services().empty());
    ZELKGrpcServiceRegistry b = a;
    a.register_service(std::make_shared<Named>("calc", "1"));
    // Registered through the copy under the same name; the lookup through the first registry must
    // then answer "2".
    b.register_service(std::make_shared<Named>("calc", "2"));
    b.register_service(std::make_shared<Named>("Calc"));
    auto names = a.list_services();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Calc", "calc"}));
    auto s = a.find("calc");
    ASSERT_TRUE(s);
    EXPECT_EQ(text(*s->handle_request("m", {})), "2");
    // Names are compared exactly, so a trailing space or another case is a different service, and
    // an unknown one gives nullptr.
    EXPECT_EQ(a.find("calc "), nullptr);
}

TEST(TextTest, SplitsAtUnicodeWhiteSpaceRuns) {
    using V = std::vector<std::string_view>;
    // The literal is split before "c" because a hex escape takes all hex digits that follow, and
    // "c" is one.
    EXPECT_EQ(text::split_white_space("  a \t b\r\n\xE2\x80\x83" "c  "), (V{"a", "b", "c"}));
    EXPECT_EQ(text::split_white_space(""), V{});
    EXPECT_EQ(text::split_white_space(" \xC2\xA0 "), V{});
    // An invalid byte stays as it is in the piece; replacing it with U+FFFD, as the request path
    // table expects, is not done here.
    EXPECT_EQ(text::split_white_space("\xff x"), (V{"\xff", "x"}));
}

}  // namespace
}  // namespace zelk
