#include "core/json_error.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <string_view>

namespace zelk {

namespace {

// "[json.exception.parse_error.101] rest" -> "rest"
std::string_view strip_id(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        auto close = what.find("] ");
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return what;
}

bool read_number(std::string_view& s, std::size_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc()) return false;
    // Consumes the digits only on success, so the caller can test what follows them.
    s.remove_prefix(static_cast<std::size_t>(p - s.data()));
    return true;
}

}  // namespace

std::string json_error_text(const std::exception& e) {
    std::string_view msg = strip_id(e.what());
    // Other exceptions carry no position, and this check is also what makes the later static_cast
    // valid.
    if (!dynamic_cast<const nlohmann::json::parse_error*>(&e)) return std::string(msg);

    // "parse error at line 1, column 5: syntax error while parsing value - invalid literal; last read: 'x'"
    constexpr std::string_view kAt = "parse error at line ";
    std::size_t line = 0, column = 0;
    std::string_view rest = msg;
    bool positioned = false;
    if (rest.starts_with(kAt)) {
        rest.remove_prefix(kAt.size());
        if (read_number(rest, line) && rest.starts_with(", column ")) {
            rest.remove_prefix(9);
            positioned = read_number(rest, column) && rest.starts_with(": ");
            if (positioned) rest.remove_prefix(2);
        }
    }
    if (!positioned) {
        if (rest.starts_with("parse error: ")) rest.remove_prefix(13);
        auto byte = static_cast<const nlohmann::json::parse_error&>(e).byte;
        line = 1;
        column = byte;
    }
    // Keep the reason, not the parser's bookkeeping.
    if (rest.starts_with("syntax error while parsing ")) {
        auto dash = rest.find(" - ");
        if (dash != std::string_view::npos) rest.remove_prefix(dash + 3);
    }
    // Drops the quoted input that the parser appends after the reason.
    if (auto semi = rest.find("; last read"); semi != std::string_view::npos) rest = rest.substr(0, semi);
    std::string out(rest);
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(column);
    return out;
}

}  // namespace zelk
