// Environment variables to configuration keys. Each input line is one
// "NAME=value" entry, offered both as it is and with the "ZELK_" prefix so
// the mapping itself is reached without the fuzzer guessing the prefix.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/source_readers.hpp"
#include "core/text.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> entries;
    while (!text.empty()) {
        std::size_t cut = text.find('\n');
        std::string_view line = text.substr(0, cut);
        // An environment entry is a C string: it ends at the first NUL.
        line = line.substr(0, line.find('\0'));
        entries.emplace_back(line);
        entries.emplace_back("ZELK_" + std::string(line));
        if (cut == std::string_view::npos) break;
        text.remove_prefix(cut + 1);
    }
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    auto pairs = zelk::environment_pairs(envp.data());
    FUZZ_CHECK(pairs.size() <= entries.size());
    for (const auto& [key, value] : pairs) {
        FUZZ_CHECK(!key.empty());
        FUZZ_CHECK(zelk::text::is_utf8(key) && zelk::text::is_utf8(value));
        for (char c : key) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    }
    return 0;
}
