#include "auth/json_members.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include "core/json_depth.hpp"
#include "core/json_error.hpp"

namespace zelk::auth_json {

namespace {

using json = nlohmann::json;
using Kind = Member::Kind;

// Keeps the members of the top-level object as they go by; the walk itself
// only counts levels. Syntax is still checked to the end.
class Reader final : public nlohmann::json_sax<json> {
public:
    Members members;
    std::string error;

    bool null() override { return scalar(Member{Kind::Null}); }
    bool boolean(bool v) override {
        Member m{Kind::Bool};
        m.boolean = v;
        return scalar(std::move(m));
    }
    bool number_integer(number_integer_t v) override {
        Member m{Kind::Integer};
        m.integer = v;
        return scalar(std::move(m));
    }
    bool number_unsigned(number_unsigned_t v) override {
        Member m;
        if (v <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
            m.kind = Kind::Integer;
            m.integer = static_cast<std::int64_t>(v);
        } else {
            m.kind = Kind::BigUnsigned;
            m.big = v;
        }
        return scalar(std::move(m));
    }
    bool number_float(number_float_t, const string_t& written) override {
        Member m{Kind::Float};
        m.text = written;
        return scalar(std::move(m));
    }
    bool string(string_t& s) override {
        Member m{Kind::String};
        m.text = std::move(s);
        return scalar(std::move(m));
    }
    bool binary(binary_t&) override { return scalar(Member{Kind::Array}); }

    bool start_object(std::size_t) override { return open(Kind::Object); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Kind::Array); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        if (depth_ == 1) name_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = json_error_text(e);
        return false;
    }

private:
    Member* current() { return members.is_object ? &members.by_name[name_] : nullptr; }

    void keep(Member m) {
        Member& slot = members.by_name[name_];
        m.occurrences = slot.occurrences + 1;
        slot = std::move(m);
    }

    bool scalar(Member m) {
        if (depth_ == 0) {
            members.top_kind = m.kind;
        } else if (depth_ == 1 && members.is_object) {
            keep(std::move(m));
        } else if (depth_ == 2 && in_member_array_) {
            // An item of a member's array.
            Member* a = current();
            if (a->strings) {
                if (m.kind == Kind::String) {
                    a->strings->push_back(std::move(m.text));
                } else {
                    a->first_other = m.describe();
                    a->strings.reset();
                }
            }
        }
        return true;
    }

    bool open(Kind kind) {
        if (depth_ == 0) {
            members.top_kind = kind;
            members.is_object = kind == Kind::Object;
        } else if (depth_ == 1 && members.is_object) {
            Member m{kind};
            if (kind == Kind::Array) m.strings.emplace();
            keep(std::move(m));
            in_member_array_ = kind == Kind::Array;
        } else if (depth_ == 2 && in_member_array_) {
            Member* a = current();
            if (a->strings) {
                a->first_other = kind == Kind::Array ? "sequence" : "map";
                a->strings.reset();
            }
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        if (depth_ == 1) in_member_array_ = false;
        return true;
    }

    std::size_t depth_ = 0;
    std::string name_;
    bool in_member_array_ = false;
};

}  // namespace

std::string Member::describe() const {
    switch (kind) {
        case Kind::String:
            return "string \"" + text + "\"";
        case Kind::Integer:
            return "integer `" + std::to_string(integer) + "`";
        case Kind::BigUnsigned:
            return "integer `" + std::to_string(big) + "`";
        case Kind::Float:
            return "floating point `" + text + "`";
        case Kind::Bool:
            return boolean ? "boolean `true`" : "boolean `false`";
        case Kind::Null:
            return "null";
        case Kind::Array:
            return "sequence";
        case Kind::Object:
            return "map";
    }
    return "value";
}

const Member* Members::find(const std::string& name) const {
    auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : &it->second;
}

std::expected<Members, std::string> read_members(std::string_view text, std::size_t max_depth) {
    if (auto deep = json_depth::too_deep(text, max_depth)) return std::unexpected(std::move(*deep));
    Reader reader;
    bool ok = json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json,
                              /*strict=*/true);
    if (!ok) return std::unexpected(reader.error.empty() ? std::string("invalid JSON") : reader.error);
    return std::move(reader.members);
}

}  // namespace zelk::auth_json
