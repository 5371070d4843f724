/*
 * Reads a JSON text into a flat list of its top-level members in one streaming pass, without
 * building a document tree. The depth check scans the raw text first; then the parser drives
 * Reader, whose value callbacks end in scalar, open and close. These tell by the current nesting
 * level whether a value is the top itself, a member, an item of a member's array or something
 * deeper that is dropped. Members::slot holds one value per name, so a repeat replaces the earlier
 * value and raises its count. A callback that returns false ends the parse, and read_members then
 * sorts out why.
 */
#include "auth/json_members.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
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
    explicit Reader(const ReadOptions& options) : max_members_(options.max_members), only_(options.only) {}

    Members members;
    std::string error;
    bool too_many_members = false;

    bool null() override { return scalar(Member::of(Kind::Null)); }
    bool boolean(bool v) override {
        Member m = Member::of(Kind::Bool);
        m.boolean = v;
        return scalar(std::move(m));
    }
    bool number_integer(number_integer_t v) override {
        Member m = Member::of(Kind::Integer);
        m.integer = v;
        return scalar(std::move(m));
    }
    bool number_unsigned(number_unsigned_t v) override {
        // The parser reports non-negative integers here and negative ones in number_integer.
        // Folding the small ones into Integer gives 5 and -5 the same kind; only 2^63 and above
        // become BigUnsigned.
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
    // The written form is kept instead of the double, so 1.50 is described as 1.50. Integers too
    // large for 64 bits also arrive here.
    bool number_float(number_float_t, const string_t& written) override {
        Member m = Member::of(Kind::Float);
        m.text = written;
        return scalar(std::move(m));
    }
    bool string(string_t& s) override {
        Member m = Member::of(Kind::String);
        m.text = std::move(s);
        return scalar(std::move(m));
    }
    bool binary(binary_t&) override { return scalar(Member::of(Kind::Array)); }

    bool start_object(std::size_t) override { return open(Kind::Object); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Kind::Array); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        // At depth 1 a key can only belong to the top-level object, since an object inside a
        // top-level array has its keys at depth 2.
        if (depth_ != 1) return true;
        // Counted before the filter below, so names the caller does not want use up the cap too:
        // with a cap of 64, the 65th key stops the parse.
        if (++seen_members_ > max_members_) {
            too_many_members = true;
            return false;
        }
        keeping_ = only_.empty() || std::find(only_.begin(), only_.end(), k) != only_.end();
        if (keeping_) name_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = json_error_text(e);
        return false;
    }

private:
    Member& keep(Member m) {
        // The move overwrites the whole slot, so the count is carried over first. A new slot
        // starts at 0, which makes the first sighting 1.
        Member& slot = members.slot(name_);
        m.occurrences = slot.occurrences + 1;
        slot = std::move(m);
        return slot;
    }

    bool scalar(Member m) {
        if (depth_ == 0) {
            members.top_kind = m.kind;
        } else if (depth_ == 1 && members.is_object) {
            if (keeping_) keep(std::move(m));
        } else if (depth_ == 2 && array_member_) {
            // An item of a member's array.
            Member* a = array_member_;
            if (a->strings) {
                if (m.kind == Kind::String) {
                    a->strings->push_back(std::move(m.text));
                } else {
                    a->first_other = m.describe();
                    // One other item drops the list for good: ["a",5,"b"] ends without strings and
                    // with the 5 described, and "b" is passed over.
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
        } else if (depth_ == 1 && members.is_object && keeping_) {
            Member m = Member::of(kind);
            // Present but empty, so that [] counts as an array of strings.
            if (kind == Kind::Array) m.strings.emplace();
            Member& kept = keep(std::move(m));
            array_member_ = kind == Kind::Array ? &kept : nullptr;
        } else if (depth_ == 2 && array_member_) {
            Member* a = array_member_;
            if (a->strings) {
                a->first_other = kind == Kind::Array ? "sequence" : "map";
                a->strings.reset();
            }
        }
        // Raised only now, because the tests above need the level the value itself stands on.
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        // The member's array has ended. The next new name may move the elements of by_name, so the
        // pointer must be gone by then.
        if (depth_ == 1) array_member_ = nullptr;
        return true;
    }

    std::size_t max_members_;
    std::span<const std::string_view> only_;
    std::size_t seen_members_ = 0;
    bool keeping_ = false;  // the current top-level member is kept
    std::size_t depth_ = 0;
    std::string name_;
    // The member whose array is being read: no member is added meanwhile, so
    // the pointer stays valid, and an item costs no lookup by name.
    Member* array_member_ = nullptr;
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

const Member* Members::find(std::string_view name) const {
    if (index_.empty()) {
        for (const auto& [n, m] : by_name)
            if (n == name) return &m;
        return nullptr;
    }
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &by_name[it->second].second;
}

Member* Members::find(std::string_view name) {
    return const_cast<Member*>(std::as_const(*this).find(name));
}

// The reference holds until the next new name is added, which may reallocate by_name.
Member& Members::slot(std::string_view name) {
    if (Member* m = find(name)) return *m;
    // The ninth name triggers this: the first eight are indexed here and the new one, at position
    // 8, just below. From then on the index is complete, which find relies on when it skips the
    // scan.
    if (by_name.size() == kUnindexed) {
        for (std::size_t i = 0; i < by_name.size(); ++i) index_.emplace(by_name[i].first, i);
    }
    if (!index_.empty()) index_.emplace(std::string(name), by_name.size());
    return by_name.emplace_back(std::string(name), Member{}).second;
}

std::expected<Members, ReadError> read_members(std::string_view text, const ReadOptions& options) {
    if (auto deep = json_depth::too_deep(text, options.max_depth))
        return std::unexpected(ReadError{false, std::move(*deep)});
    Reader reader(options);
    bool ok = json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json,
                              /*strict=*/true);
    // Tested before ok, because stopping at the cap also makes sax_parse return false, and without
    // an error text.
    if (reader.too_many_members) return std::unexpected(ReadError{true, {}});
    if (!ok) return std::unexpected(ReadError{false, reader.error.empty() ? "invalid JSON" : reader.error});
    return std::move(reader.members);
}

}  // namespace zelk::auth_json
