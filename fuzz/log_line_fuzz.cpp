// The text and JSON log-line renderers with arbitrary messages, targets and
// context entries (trace identifiers and fields that shadow built-in ones
// included). The JSON line must stay one valid JSON object whatever the bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/debug_quote.hpp"
#include "fuzz_check.hpp"
#include "log/log_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    zelk::LogRecord record;
    record.level = static_cast<zelk::ZELKLogLevel>(in.ConsumeIntegralInRange<int>(0, 3));
    bool color = in.ConsumeBool();
    // Within what system_clock's nanoseconds can hold, before the epoch too.
    std::int64_t ms = in.ConsumeIntegralInRange<std::int64_t>(-9'000'000'000'000, 9'000'000'000'000);
    record.time = zelk::clock::SystemTime(std::chrono::milliseconds(ms));
    record.target = in.ConsumeRandomLengthString(256);
    record.message = in.ConsumeRandomLengthString(1024);
    if (in.ConsumeBool()) {
        auto map = std::make_shared<zelk::ZELKLogContext::Map>();
        while (in.remaining_bytes() > 0) {
            std::string key = in.ConsumeRandomLengthString(64);
            (*map)[key] = in.ConsumeRandomLengthString(256);
        }
        record.context = std::move(map);
    }

    zelk::LogEntry entry = zelk::make_entry(record);
    (void)zelk::text_line(entry, color);
    std::string line = zelk::json_line(entry);
    auto parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(parsed.is_object());
    for (const char* key : {"level", "target", "message", "timestamp"}) FUZZ_CHECK(parsed.contains(key));
    if (!record.context || !record.context->contains("message")) {
        FUZZ_CHECK(parsed["message"] == zelk::debug_quoted(record.message));
    }
    return 0;
}
