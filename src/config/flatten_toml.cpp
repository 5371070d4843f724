/*
 * Turns a TOML text into flat configuration pairs. The text is parsed into a document first, then
 * walk descends it recursively, pushing a key or array index on the shared FlatWalk before each
 * child and restoring the old path after it. Leaves are emitted as text, with dates and times
 * rendered by the helpers above the walk. A parse error or a refusal by the FlatWalk gives no
 * result at all, so pairs collected up to then are dropped.
 */
#include <toml++/toml.h>

#include <fmt/format.h>

#include "config/flatten.hpp"
#include "core/float_text.hpp"

namespace zelk {

namespace {

std::string date_text(const toml::date& d) {
    return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

// Seconds carry their fraction only when it is not zero, without trailing zeros.
std::string time_text(const toml::time& t) {
    std::string s = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
    if (t.nanosecond != 0) {
        // Padding to nine digits keeps the place value: 50'000'000 ns becomes "050000000", then
        // "05". A non-zero value has a digit other than 0, so the search finds one.
        std::string frac = fmt::format("{:09}", t.nanosecond);
        frac.erase(frac.find_last_not_of('0') + 1);
        s += '.';
        s += frac;
    }
    return s;
}

std::string date_time_text(const toml::date_time& dt) {
    std::string s = date_text(dt.date) + "T" + time_text(dt.time);
    if (dt.offset) {
        int minutes = dt.offset->minutes;
        if (minutes == 0) {
            s += 'Z';
        } else {
            // The sign is taken before dividing, since an offset of -30 minutes has zero hours and
            // would lose it: it gives "-00:30", and -330 gives "-05:30".
            char sign = minutes < 0 ? '-' : '+';
            if (minutes < 0) minutes = -minutes;
            s += fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
        }
    }
    return s;
}

// Tables are ordered maps of their keys, so members come in ascending byte
// order of their names.
bool walk(const toml::node& n, FlatWalk& w, std::size_t depth) {
    if (!w.enter(depth)) return false;
    switch (n.type()) {
        case toml::node_type::table:
            for (const auto& [key, child] : *n.as_table()) {
                auto old = w.push(key.str());
                bool ok = walk(child, w, depth + 1);
                // The path is restored before the result is checked, so push and pop stay paired
                // on failure too.
                w.pop(old);
                if (!ok) return false;
            }
            return true;
        case toml::node_type::array: {
            std::size_t i = 0;
            for (const auto& child : *n.as_array()) {
                // Elements are named by position from "0". An empty array or table emits nothing.
                auto old = w.push(std::to_string(i++));
                bool ok = walk(child, w, depth + 1);
                w.pop(old);
                if (!ok) return false;
            }
            return true;
        }
        case toml::node_type::string:
            return w.emit(n.as_string()->get());
        case toml::node_type::integer:
            return w.emit(std::to_string(n.as_integer()->get()));
        case toml::node_type::floating_point:
            return w.emit(plain_double_text(n.as_floating_point()->get()));
        case toml::node_type::boolean:
            return w.emit(n.as_boolean()->get() ? "true" : "false");
        case toml::node_type::date:
            return w.emit(date_text(n.as_date()->get()));
        case toml::node_type::time:
            return w.emit(time_text(n.as_time()->get()));
        case toml::node_type::date_time:
            return w.emit(date_time_text(n.as_date_time()->get()));
        case toml::node_type::none:
            return true;
    }
    return true;
}

}  // namespace

std::optional<ConfigPairs> flatten_toml_static(std::string_view text) {
    toml::table doc;
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
    FlatWalk w;
    if (!walk(doc, w, 0)) return std::nullopt;
    return std::move(w).take();
}

}  // namespace zelk
