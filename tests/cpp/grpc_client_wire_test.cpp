// The gRPC client's wire pieces without a network: endpoints, the request
// message, BytesValue decoding, the status text and its code tables.
#include <gtest/gtest.h>

#include "grpc/client_wire.hpp"

namespace zelk::grpc_client_wire {
namespace {

TEST(GrpcClientWire, Endpoints) {
    // The host loses the brackets of an IPv6 address while the authority keeps them, and user,
    // path and query appear in neither. A missing port stays empty; no default is filled in. For
    // texts that must not parse, the other fields are not compared.
    struct Case {
        const char* text;
        bool parses;
        const char* scheme;
        const char* host;
        const char* port;
        const char* authority;
    } cases[] = {
        {"http://127.0.0.1:50051", true, "http", "127.0.0.1", "50051", "127.0.0.1:50051"},
        {"http://[::1]:7", true, "http", "::1", "7", "[::1]:7"},
        {"grpc://localhost:9/x?y", true, "grpc", "localhost", "9", "localhost:9"},
        {"http://user@h:1", true, "http", "h", "1", "h:1"},
        {"https://h", true, "https", "h", "", "h"},
        {"127.0.0.1:50051", true, "", "127.0.0.1", "50051", "127.0.0.1:50051"},
        {"localhost:50051", true, "localhost", "", "", ""},  // a URI with scheme "localhost" and no host
        {"mailto:x", true, "mailto", "", "", ""},
        {"http://127.0.0.1:50051 ", false, "", "", "", ""},
        {"http://a b:1", false, "", "", "", ""},
        {"", true, "", "", "", ""},  // an empty authority: no host
        {"::", false, "", "", "", ""},
    };
    for (const auto& c : cases) {
        auto e = parse_endpoint(c.text);
        ASSERT_EQ(e.has_value(), c.parses) << c.text;
        if (!e) continue;
        EXPECT_EQ(e->scheme, c.scheme) << c.text;
        EXPECT_EQ(e->host, c.host) << c.text;
        EXPECT_EQ(e->port, c.port) << c.text;
        EXPECT_EQ(e->authority, c.authority) << c.text;
    }
}

// An empty service name passes, since only the characters are judged: a space, a quote or a broken
// percent escape makes the path invalid.
TEST(GrpcClientWire, RequestPaths) {
    EXPECT_TRUE(valid_request_path("/svc/M"));
    EXPECT_TRUE(valid_request_path("//M"));
    EXPECT_TRUE(valid_request_path("/a.b/c/d"));
    EXPECT_FALSE(valid_request_path("/my svc/M"));
    EXPECT_FALSE(valid_request_path("/s\"/M"));
    EXPECT_FALSE(valid_request_path("/%zz/M"));
}

TEST(GrpcClientWire, RequestMessage) {
    std::vector<std::uint8_t> five{'h', 'e', 'l', 'l', 'o'};
    // Five bytes come first: a zero flag and the message length as four big-endian bytes. The 7
    // counts the tag 0x0A (field 1, length-delimited), the length byte 5 and the five letters.
    EXPECT_EQ(*encode_request(five), (std::vector<std::uint8_t>{0, 0, 0, 0, 7, 0x0A, 5, 'h', 'e', 'l', 'l', 'o'}));
    // An empty value is left out, as protobuf does with defaults, so only the prefix with length 0
    // remains.
    EXPECT_EQ(*encode_request({}), (std::vector<std::uint8_t>{0, 0, 0, 0, 0}));
    std::vector<std::uint8_t> big(300, 1);
    auto m = *encode_request(big);
    // The message is 1 tag byte, 2 length bytes and 300 data bytes: 303, or 0x012F. As a varint
    // 300 gives its low seven bits first, 0x2C with the continuation bit, 0xAC, and then 300 >> 7
    // = 2.
    EXPECT_EQ(std::vector<std::uint8_t>(m.begin(), m.begin() + 8), (std::vector<std::uint8_t>{0, 0, 0, 0x01, 0x2F, 0x0A, 0xAC, 0x02}));
    EXPECT_EQ(m.size(), 5u + 3 + 300);
    // Its field 1 decodes back.
    auto back = decode_bytes_value(std::span(m).subspan(5));
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(back), big);
}

TEST(GrpcClientWire, BytesValueDecoding) {
    using V = std::vector<std::uint8_t>;
    // Other fields are skipped by their wire type: 0x10 has a varint, 0x19 eight bytes and 0x25
    // four. Group tags (0x0B, 0x0C), the undefined type in 0x0E, field number 0 and data that ends
    // too early are errors.
    struct Case {
        V message;
        std::optional<V> value;  // nullopt: an error
    } cases[] = {
        {{}, V{}},
        {{0x0A, 0x00}, V{}},
        {{0x0A, 0x02, 'h', 'i'}, V{'h', 'i'}},
        {{0x10, 0x96, 0x01, 0x0A, 0x01, 'x', 0x19, 1, 2, 3, 4, 5, 6, 7, 8, 0x25, 1, 2, 3, 4}, V{'x'}},
        {{0x0A, 0x01, 'a', 0x0A, 0x01, 'b'}, V{'b'}},  // the last field 1 wins
        {{0x12, 0x01, 'z'}, V{}},                       // only another field
        {{0x08, 0x01}, V{}},                            // field 1 as a varint is not the value
        {{0x0A, 0x05, 'a'}, std::nullopt},
        {{0x0A}, std::nullopt},
        {{0x0B}, std::nullopt},
        {{0x0C}, std::nullopt},
        {{0x0E}, std::nullopt},
        {{0x02, 0x00}, std::nullopt},  // field 0
        {{0x19, 1, 2}, std::nullopt},
        {{0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, std::nullopt},
        {{0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, std::nullopt},  // 2^63+..: beyond the data
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto r = decode_bytes_value(cases[i].message);
        if (cases[i].value) {
            ASSERT_TRUE(std::holds_alternative<V>(r)) << i << ": " << std::get<std::string>(r);
            EXPECT_EQ(std::get<V>(r), *cases[i].value) << i;
        } else {
            EXPECT_TRUE(std::holds_alternative<std::string>(r)) << i;
        }
    }
}

TEST(GrpcClientWire, StatusText) {
    Status s;
    s.code = Code::Unavailable;
    s.message = "a \"b\"\n";
    s.details = std::string("\x08\x05\xff", 3);
    s.metadata = {{"x-a", "1"}, {"x-t-bin", "AAECAw"}, {"x-a", "2"}};
    // The message is quoted and escaped, details print as unsigned decimal bytes, and repeated
    // metadata keys stay in order. For a "-bin" key only the decoded size is shown: the six base64
    // characters "AAECAw" hold 36 bits, so 4 bytes.
    EXPECT_EQ(status_text(s),
              "status: UNAVAILABLE, message: \"a \\\"b\\\"\\n\", details: [8, 5, 255], metadata: {\"x-a\": \"1\", "
              "\"x-t-bin\": [4 bytes], \"x-a\": \"2\"}");
    EXPECT_EQ(status_text(Status{Code::Ok, "", "", {}}), "status: OK, message: \"\", details: [], metadata: {}");
    for (int c = 0; c <= 16; ++c) EXPECT_FALSE(code_name(static_cast<Code>(c)).empty());
    EXPECT_EQ(code_name(Code::Unauthenticated), "UNAUTHENTICATED");
    EXPECT_EQ(code_name(Code::FailedPrecondition), "FAILED_PRECONDITION");
}

TEST(GrpcClientWire, PercentAndBase64) {
    // Escapes that are malformed or cut off, such as "%zz" and "%4", pass through unchanged
    // instead of failing.
    EXPECT_EQ(percent_decode("a%20b%zz%4"), "a b%zz%4");
    EXPECT_EQ(percent_decode("%E2%9C%93%"), "\xE2\x9C\x93%");
    // Padding is optional. A single character carries only 6 bits, less than a byte, and is
    // refused, as is the URL alphabet with "-" and "_".
    EXPECT_EQ(base64_decode("CAU").value(), "\x08\x05");
    EXPECT_EQ(base64_decode("CAU=").value(), "\x08\x05");
    EXPECT_EQ(base64_decode("aGk+Lw==").value(), "hi>/");
    EXPECT_FALSE(base64_decode("a"));
    EXPECT_FALSE(base64_decode("a-b_"));
}

TEST(GrpcClientWire, ReplyReaderSplitsAnywhere) {
    std::vector<std::uint8_t> wire{0, 0, 0, 0, 4, 0x0A, 0x02, 'o', 'k'};
    // Ten cuts for nine bytes, including an empty first or second part, so the break falls inside
    // the length prefix, inside the message and at both ends. A reader keeps partial input, hence
    // a fresh one for each cut.
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
        ReplyReader r;
        r.header(":status", "200", false);
        ASSERT_TRUE(r.data(std::span(wire).first(cut)));
        ASSERT_TRUE(r.data(std::span(wire).subspan(cut)));
        r.header("grpc-status", "0", true);
        auto out = r.finish();
        ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(out)) << cut;
        EXPECT_EQ(std::get<std::vector<std::uint8_t>>(out), (std::vector<std::uint8_t>{'o', 'k'}));
    }
    // Unknown or malformed grpc-status values are UNKNOWN.
    for (const char* v : {"17", "-1", "", "00000000000", "2x"}) {
        ReplyReader r;
        r.header(":status", "200", false);
        r.header("grpc-status", v, true);
        EXPECT_EQ(std::get<Status>(r.finish()).code, Code::Unknown) << v;
    }
}

}  // namespace
}  // namespace zelk::grpc_client_wire
