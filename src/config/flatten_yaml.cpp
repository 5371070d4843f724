#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <limits>
#include <sstream>

#include "config/flatten.hpp"
#include "core/number_parse.hpp"

namespace zelk {

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

enum class Kind { Null, Bool, Int, Float, String, Invalid };

struct Scalar {
    Kind kind;
    std::string text;  // the stored text
};

bool all_of(std::string_view s, bool (*pred)(char)) {
    if (s.empty()) return false;
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_oct(char c) { return c >= '0' && c <= '7'; }

// "0x"/"0o" integers, read without a sign, must fit the signed range too.
std::optional<std::int64_t> radix_int(std::string_view digits, int base) {
    std::uint64_t v = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
    for (char c : digits) {
        unsigned d = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
        if (v > (kMax - d) / unsigned(base)) return std::nullopt;
        v = v * unsigned(base) + d;
    }
    return static_cast<std::int64_t>(v);
}

std::optional<std::int64_t> plain_int(std::string_view s) {
    if (s.starts_with("0x") && all_of(s.substr(2), is_hex)) return radix_int(s.substr(2), 16);
    if (s.starts_with("0o") && all_of(s.substr(2), is_oct)) return radix_int(s.substr(2), 8);
    return parse_i64(s);
}

bool is_float(std::string_view s) {
    std::string_view unsigned_part = s;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) unsigned_part = s.substr(1);
    if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") return true;
    if (s == ".nan" || s == ".NAN" || s == "NaN") return true;
    return parse_f64(s).has_value();
}

// Types a scalar the way the reader resolves it: quoted and block scalars
// (tag "!") are strings; plain ones (tag "?") are typed by their text; the
// core-schema tags demand their type; every other tag gives a string.
Scalar classify(const std::string& tag, const std::string& v) {
    if (tag == "?") {
        if (v == "~" || v == "null" || v.empty()) return {Kind::Null, {}};
        if (v == "true" || v == "false") return {Kind::Bool, v};
        if (auto i = plain_int(v)) return {Kind::Int, std::to_string(*i)};
        if (is_float(v)) return {Kind::Float, v};
        return {Kind::String, v};
    }
    if (!tag.starts_with(kTagPrefix)) return {Kind::String, v};
    std::string_view type = std::string_view(tag).substr(kTagPrefix.size());
    if (type == "int") {
        if (auto i = parse_i64(v)) return {Kind::Int, std::to_string(*i)};
        return {Kind::Invalid, {}};
    }
    if (type == "float") return is_float(v) ? Scalar{Kind::Float, v} : Scalar{Kind::Invalid, {}};
    if (type == "bool") {
        return v == "true" || v == "false" ? Scalar{Kind::Bool, v} : Scalar{Kind::Invalid, {}};
    }
    if (type == "null") {
        return v == "~" || v == "null" || v.empty() ? Scalar{Kind::Null, {}} : Scalar{Kind::Invalid, {}};
    }
    return {Kind::String, v};
}

class YamlWalk {
public:
    explicit YamlWalk(std::string_view source) : source_(source) {}

    bool walk(const YAML::Node& n, std::size_t depth) {
        if (!w_.enter(depth)) return false;
        switch (n.Type()) {
            case YAML::NodeType::Map:
                for (auto it = n.begin(); it != n.end(); ++it) {
                    auto name = key_text(it->first);
                    if (!name) continue;
                    auto old = w_.push(*name);
                    bool ok = walk(it->second, depth + 1);
                    w_.pop(old);
                    if (!ok) return false;
                }
                return true;
            case YAML::NodeType::Sequence: {
                std::size_t i = 0;
                for (auto it = n.begin(); it != n.end(); ++it) {
                    auto old = w_.push(std::to_string(i++));
                    bool ok = walk(*it, depth + 1);
                    w_.pop(old);
                    if (!ok) return false;
                }
                return true;
            }
            case YAML::NodeType::Null:
                return w_.emit(std::string(null_word(n, /*as_key=*/false)));
            case YAML::NodeType::Scalar: {
                Scalar s = classify(n.Tag(), n.Scalar());
                if (s.kind == Kind::Invalid) return true;
                return w_.emit(std::move(s.text));
            }
            case YAML::NodeType::Undefined:
                return true;
        }
        return true;
    }

    ConfigPairs take() && { return std::move(w_).take(); }

private:
    std::optional<std::string> key_text(const YAML::Node& k) const {
        if (k.Type() == YAML::NodeType::Null) {
            std::string_view word = null_word(k, /*as_key=*/true);
            if (word.empty()) return std::nullopt;
            return std::string(word);
        }
        if (k.Type() != YAML::NodeType::Scalar) return std::nullopt;
        Scalar s = classify(k.Tag(), k.Scalar());
        if (s.kind != Kind::String) return std::nullopt;
        return std::move(s.text);
    }

    // The reader also turns the plain words "Null" and "NULL" into nulls and
    // drops their text; only "~", "null" and the empty value are nulls here,
    // so the word is looked up in the source at the node's mark. An empty
    // mapping value carries the mark of the next token, which may be a key
    // spelled "NULL": a word followed by ":" is such a key, not the value.
    std::string_view null_word(const YAML::Node& n, bool as_key) const {
        std::size_t p = static_cast<std::size_t>(n.Mark().pos);
        if (n.Mark().pos < 0 || p >= source_.size()) return {};
        std::string_view rest = source_.substr(p);
        if (rest.starts_with('&')) {  // an anchor before the word
            std::size_t end = rest.find_first_of(" \t\r\n");
            if (end == std::string_view::npos) return {};
            rest = rest.substr(end);
            rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
        }
        std::string_view word;
        if (rest.starts_with("Null")) word = "Null";
        if (rest.starts_with("NULL")) word = "NULL";
        if (word.empty()) return {};
        rest.remove_prefix(word.size());
        if (!rest.empty() && std::string_view(" \t\r\n,]}:").find(rest[0]) == std::string_view::npos) return {};
        if (!as_key) {
            std::size_t next = rest.find_first_not_of(" \t");
            if (next != std::string_view::npos && rest[next] == ':') return {};
        }
        return word;
    }

    std::string_view source_;
    FlatWalk w_;
};

// The reader (yaml-cpp 0.7) never consumes a "," where a document should
// begin, so loading all documents of ",x" yields null documents forever and
// fills memory. A document that starts where the previous one started made
// no progress; such a stream is refused before it is loaded.
class StallCheck final : public YAML::EventHandler {
public:
    bool stalled = false;
    void OnDocumentStart(const YAML::Mark& mark) override {
        stalled = started_ && mark.pos == last_pos_;
        started_ = true;
        last_pos_ = mark.pos;
    }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}

private:
    bool started_ = false;
    int last_pos_ = 0;
};

// Throws YAML::Exception as loading would for text that does not parse.
bool documents_advance(const std::string& text) {
    std::istringstream in(text);
    YAML::Parser parser(in);
    StallCheck check;
    while (parser.HandleNextDocument(check))
        if (check.stalled) return false;
    return true;
}

}  // namespace

std::optional<ConfigPairs> flatten_yaml_static(std::string_view text) {
    std::vector<YAML::Node> docs;
    try {
        std::string owned(text);
        if (!documents_advance(owned)) return std::nullopt;
        docs = YAML::LoadAll(owned);
    } catch (const YAML::Exception&) {
        return std::nullopt;
    }
    // Every document goes into the same pairs, in stream order.
    YamlWalk w(text);
    for (const auto& doc : docs)
        if (!w.walk(doc, 0)) return std::nullopt;
    return std::move(w).take();
}

}  // namespace zelk
