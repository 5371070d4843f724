// The protocol manager's JSON texts and counters.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>

#include "core/clock.hpp"
#include "protocol/frame_json.hpp"
#include "protocol/protocol_manager.hpp"

namespace zelk {
namespace {

// Pins down the JSON that the protocol code writes, byte for byte, and checks the manager's
// counters against it. Strings go through append_string one by one, then a manager sends under a
// fixed time, and its response is compared with text assembled by hand here. Random frames are
// finally encoded and read back through nlohmann::json, which serves as an independent reader of
// the same text.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A response carries its record as an array of byte values, so each number becomes one char: 123,
// 34 gives {" again. The result is JSON text that the caller has to parse a second time.
std::string decode_bytes(const nlohmann::json& array) {
    std::string out;
    for (auto& b : array) out += static_cast<char>(b.get<int>());
    return out;
}

TEST(ProtocolJsonTest, EscapeTable) {
    struct Case {
        // A std::string rather than a C string, because one input starts with a NUL byte and needs
        // its explicit length of 3 to survive.
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"\x7f", "\"\x7f\""},
        {"h\xC3\xA9", "\"h\xC3\xA9\""},
    };
    for (const auto& c : cases) {
        std::string out;
        protocol_json::append_string(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(ProtocolManagerTest, SendIsByteForByteUnderAFakeClock) {
    // The clock is never handed to the manager, yet each timestamp expected below is its
    // 1700000000123, so it has to be alive before the send.
    clock::FakeClock fake(clock::SystemTime(std::chrono::milliseconds(1'700'000'000'123)));
    ZELKProtocolManager m;
    std::string response = m.send_message("svc\"1", bytes("AB"));
    std::string record =
        "{\"status\":\"delivered\",\"target\":\"svc\\\"1\",\"source\":\"protocol_manager\",\"sequence\":0,"
        "\"timestamp\":1700000000123,\"frame_type\":\"Data\",\"payload_size\":2,\"protocol\":\"Global\","
        "\"delivery\":{\"delivered_at\":1700000000123,\"hops\":1,\"route\":[\"protocol_manager\",\"svc\\\"1\"]}}";
    std::string record_bytes;
    // Spells the record as decimal bytes joined by commas, so its opening {"s becomes 123,34,115.
    // The unsigned cast keeps bytes from 0x80 up from turning negative.
    for (std::size_t i = 0; i < record.size(); ++i) {
        if (i) record_bytes += ',';
        record_bytes += std::to_string(static_cast<unsigned char>(record[i]));
    }
    EXPECT_EQ(response, "{\"success\":true,\"sequence_number\":0,\"target_id\":\"svc\\\"1\",\"response_data\":[" +
                            record_bytes + "],\"timestamp\":1700000000123}");
    // Rebuilds the frame that the send is expected to have encoded, since the response does not
    // show it. The fields left unset rely on the defaults of ZELKFrame, which the text below
    // spells out.
    ZELKFrame f;
    f.header.sequence_number = 0;
    f.header.length = 2;
    f.header.timestamp = 1700000000123;
    f.payload = {65, 66};
    f.source_id = "protocol_manager";
    f.target_id = "svc\"1";
    std::string frame = protocol_json::encode_frame(f);
    EXPECT_EQ(frame,
              "{\"header\":{\"version\":1,\"frame_type\":\"Data\",\"sequence_number\":0,\"length\":2,"
              "\"timestamp\":1700000000123,\"flags\":0,\"auth_tag_offset\":0},\"payload\":[65,66],"
              "\"source_id\":\"protocol_manager\",\"target_id\":\"svc\\\"1\"}");
    auto st = m.stats();
    EXPECT_EQ(st.messages_sent, 1u);
    EXPECT_EQ(st.messages_received, 1u);
    // Sent bytes are the whole encoded frame, not the two payload bytes; received bytes are the
    // record before it is spelt out as an array.
    EXPECT_EQ(st.bytes_sent, frame.size());
    EXPECT_EQ(st.bytes_received, record.size());
    EXPECT_EQ(st.errors + st.reserved, 0u);

    // Sequence numbers count per manager; Private after initialize.
    EXPECT_NE(m.send_message("t", {}).find("\"sequence_number\":1,"), std::string::npos);
    ZELKProtocolConfig cfg;
    cfg.use_private_protocol = true;
    EXPECT_TRUE(m.initialize(cfg));
    auto j = nlohmann::json::parse(m.send_message("t", {}));
    auto rec = nlohmann::json::parse(decode_bytes(j["response_data"]));
    EXPECT_EQ(rec["protocol"], "Private");
    // Two sends came before this one, and initialize did not restart the numbering.
    EXPECT_EQ(rec["sequence"], 2);
    EXPECT_EQ(rec["payload_size"], 0);
    ZELKProtocolManager other;
    EXPECT_NE(other.send_message("t", {}).find("\"sequence_number\":0,"), std::string::npos);
    EXPECT_FALSE(m.get_connection_info("x").has_value());
    EXPECT_FALSE(m.close_connection("x"));
}

TEST(ProtocolJsonTest, ComputedFrameLengthMatchesTheEncodingAndRoundTrips) {
    // A fixed seed makes a failing frame come up again on the next run.
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 500; ++i) {
        ZELKFrame f;
        f.header.version = static_cast<std::uint8_t>(rng());
        f.header.frame_type = static_cast<ZELKFrameType>(rng() % 5);
        // The random shift varies the number of digits: unshifted draws nearly always have 19 or
        // 20, while a shift of 60 leaves 0 to 15.
        f.header.sequence_number = rng() >> (rng() % 64);
        f.header.length = static_cast<std::uint32_t>(rng());
        f.header.timestamp = rng();
        f.header.flags = static_cast<std::uint16_t>(rng());
        f.header.auth_tag_offset = static_cast<std::uint16_t>(rng());
        std::size_t n = rng() % 40;
        for (std::size_t k = 0; k < n; ++k) f.payload.push_back(static_cast<std::uint8_t>(rng()));
        // Targets of any bytes below 0x80, so the text stays valid UTF-8.
        std::size_t t = rng() % 20;
        // Control bytes, quotes and backslashes are among the draws, so the computed length has to
        // count escapes that are longer than the byte they stand for.
        for (std::size_t k = 0; k < t; ++k) f.target_id += static_cast<char>(rng() % 0x80);
        f.source_id = "src\xC3\xA9";
        std::string text = protocol_json::encode_frame(f);
        ASSERT_EQ(protocol_json::encoded_frame_length(f), text.size());
        auto j = nlohmann::json::parse(text);
        EXPECT_EQ(j["target_id"].get<std::string>(), f.target_id);
        EXPECT_EQ(j["payload"].get<std::vector<std::uint8_t>>(), f.payload);
        EXPECT_EQ(j["header"]["sequence_number"].get<std::uint64_t>(), f.header.sequence_number);
    }
}

}  // namespace
}  // namespace zelk
