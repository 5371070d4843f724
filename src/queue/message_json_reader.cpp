// Recursive descent over the message text. Every failure stops the read with
// one text and the byte index its position is taken from: syntax errors count
// the offending byte as read, type and value errors stop after the value
// they describe (before a bracket they did not enter).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/debug_quote.hpp"
#include "core/float_text.hpp"
#include "core/char_code.hpp"
#include "core/number_parse.hpp"
#include "core/text.hpp"
#include "queue/message_json.hpp"

namespace zelk {

namespace {

// The order matters: read_field switches on an index into this array, the array form reads its
// elements in this sequence, and the first absent entry is the one a missing-field error names.
constexpr std::array<std::string_view, 6> kFields = {"id",        "payload",     "headers",
                                                     "timestamp", "retry_count", "max_retries"};
constexpr std::string_view kMessageStruct = "struct ZELKQueueMessage";
constexpr std::string_view kTimestampStruct = "struct timestamp";

// A converted JSON number that keeps its kind, so an error can quote it. NegInt stores its
// magnitude unsigned, which lets -9223372036854775808 be held without signed overflow and printed
// by putting the minus sign in front.
struct Number {
    enum Kind { UInt, NegInt, Float } kind = UInt;
    std::uint64_t u = 0;  // UInt, or the magnitude of NegInt
    double f = 0;

    std::string describe() const {
        switch (kind) {
            case UInt: return fmt::format("integer `{}`", u);
            case NegInt: return fmt::format("integer `-{}`", u);
            case Float: break;
        }
        return fmt::format("floating point `{}`", json_double_text(f));
    }
};

// Takes an int so that the -1 which peek gives at the end of input is simply not a digit; the
// digit loops need no end check of their own.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// One pass over one text, with pos_ at the next unread byte. The parsing methods return false once
// fail has recorded an error, and callers pass that straight up, so the first failure is the one
// reported. Position and depth are not reset, so a Reader serves a single read.
class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}

    Result<ZELKQueueMessage> read() {
        ZELKQueueMessage m;
        // A failed read drops the partly filled message. The byte index becomes a line and column
        // only here, so the parsing methods need to keep no line count.
        if (!read_message(m)) {
            auto [line, column] = position(error_at_);
            return Unexpected(ZELKError::from_json_text(fmt::format("{} at line {} column {}", error_, line, column)));
        }
        return m;
    }

private:
    // ---- errors and positions

    bool fail(std::string text, std::size_t index) {
        error_ = std::move(text);
        error_at_ = index;
        return false;
    }
    // Stops after what has been read.
    bool fail_here(std::string text) { return fail(std::move(text), pos_); }
    // Stops at a byte that was looked at: it counts as read.
    bool fail_peek(std::string text) { return fail(std::move(text), std::min(pos_ + 1, in_.size())); }

    std::pair<std::size_t, std::size_t> position(std::size_t index) const {
        std::size_t line = 1, column = 0;
        for (std::size_t i = 0; i < index; ++i) {
            if (in_[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        return {line, column};
    }

    // A record-level failure (missing or duplicate member, short array,
    // timestamp overflow) is placed after the container's closing bracket
    // when that comes next.
    bool fail_at_close(char close, std::string text) {
        // With {"id":"a"} the missing payload is noticed while the brace is unread; stepping over
        // it reports column 10. If another byte comes next, such as the colon after a duplicate
        // key, the position stays just before it.
        skip_ws();
        if (peek() == close) ++pos_;
        return fail_here(std::move(text));
    }

    // ---- bytes

    bool at_end() const { return pos_ >= in_.size(); }
    // The cast keeps byte 0xFF at 255; as a signed char it could become -1 and look like the end
    // of input.
    int peek() const { return at_end() ? -1 : static_cast<unsigned char>(in_[pos_]); }
    void skip_ws() {
        while (!at_end()) {
            char c = in_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++pos_;
        }
    }
    // Skips white space; at the end of input fails with `eof_text`.
    bool peek_value(int& c, std::string_view eof_text = "EOF while parsing a value") {
        // The byte found is left unread, so the caller decides whether to consume it. After a true
        // return c is a real byte, not -1.
        skip_ws();
        c = peek();
        if (c < 0) return fail_peek(std::string(eof_text));
        return true;
    }

    bool enter() {
        // The bracket is still unread at this point. The 128th nested container is entered, and
        // the 129th is refused with its bracket counted in the position.
        if (++depth_ > kMessageJsonMaxDepth) return fail_peek("recursion limit exceeded");
        ++pos_;
        return true;
    }
    // Pairs with a successful enter, and is reached only when the container was read to its end.
    // After a failure the depth stays raised, which does no harm because nothing more is parsed.
    void leave() {
        --depth_;
        ++pos_;  // the closing bracket, already looked at
    }

    // ---- scalars

    // The rest of a literal whose first byte was read.
    bool literal(std::string_view rest) {
        for (char expected : rest) {
            // A text cut short and a wrong letter differ: nul at the end of input is an EOF error,
            // while nulx is "expected value" placed after the x, which has been consumed.
            if (at_end()) return fail_here("EOF while parsing a value");
            if (in_[pos_++] != expected) return fail_here("expected value");
        }
        return true;
    }

    // Reads a number starting at '-' or a digit; with `out` also converts it.
    bool number(Number* out) {
        std::size_t start = pos_;
        bool negative = in_[pos_] == '-';
        if (negative) ++pos_;
        if (at_end()) return fail_here("EOF while parsing a value");
        char first = in_[pos_++];
        if (!is_digit(first)) return fail_here("invalid number");
        // A leading zero must stand alone: 0, 0.5 and 0e1 pass, while 01 is refused with its
        // second digit counted as read.
        if (first == '0') {
            if (is_digit(peek())) return fail_peek("invalid number");
        } else {
            while (is_digit(peek())) ++pos_;
        }
        std::size_t int_end = pos_;
        bool fractional = false;
        if (peek() == '.') {
            ++pos_;
            if (!is_digit(peek())) return at_end() ? fail_peek("EOF while parsing a value") : fail_peek("invalid number");
            while (is_digit(peek())) ++pos_;
            fractional = true;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (at_end()) return fail_here("EOF while parsing a value");
            if (!is_digit(in_[pos_++])) return fail_here("invalid number");
            while (is_digit(peek())) ++pos_;
            fractional = true;
        }
        // Skipped members pass null, so their numbers are checked for grammar only; the range
        // checks below do not apply to them, and 1e999 is accepted there.
        if (!out) return true;

        // Only the integer part without its sign goes to the integer parser; for -12 that is the
        // text 12.
        std::string_view digits = in_.substr(start + (negative ? 1 : 0), int_end - start - (negative ? 1 : 0));
        if (!fractional) {
            // An integer too large for 64 bits is read as a float, as a
            // reader of JSON numbers would.
            if (auto u = parse_u64(digits)) {
                constexpr std::uint64_t kNegLimit = std::uint64_t{1} << 63;
                if (!negative) {
                    *out = {Number::UInt, *u, 0};
                    return true;
                }
                // -5 becomes NegInt with magnitude 5. Both -0 and magnitudes above 2^63 fail this
                // test and go on to the float conversion, so -0 counts as a floating point number
                // and is refused where an unsigned integer belongs.
                if (*u != 0 && *u <= kNegLimit) {
                    *out = {Number::NegInt, *u, 0};
                    return true;
                }
            }
        }
        // Converts the whole number text, sign and exponent included, unlike the digits above. A
        // result that is infinite is refused, so a Float never describes itself as infinity.
        auto f = parse_f64(in_.substr(start, pos_ - start));
        if (!f || std::isinf(*f)) return fail_here("invalid number");
        *out = {Number::Float, 0, *f};
        return true;
    }

    bool hex4(std::uint32_t& out) {
        // pos_ never passes the end, so the subtraction cannot wrap. With fewer than four bytes
        // left the rest is consumed and reported as an unfinished string, even if one of those
        // bytes is not a hex digit.
        if (in_.size() - pos_ < 4) {
            pos_ = in_.size();
            return fail_here("EOF while parsing a string");
        }
        out = 0;
        for (int i = 0; i < 4; ++i) {
            int h = text::hex_value(in_[pos_ + static_cast<std::size_t>(i)]);
            if (h < 0) {
                // The error is placed after all four digits, whichever of them was wrong.
                pos_ += 4;
                return fail_here("invalid escape");
            }
            out = out * 16 + static_cast<std::uint32_t>(h);
        }
        pos_ += 4;
        return true;
    }

    // After a backslash.
    bool escape(std::string& s) {
        if (at_end()) return fail_here("EOF while parsing a string");
        char c = in_[pos_++];
        switch (c) {
            case '"': s += '"'; return true;
            case '\\': s += '\\'; return true;
            case '/': s += '/'; return true;
            case 'b': s += '\b'; return true;
            case 'f': s += '\f'; return true;
            case 'n': s += '\n'; return true;
            case 'r': s += '\r'; return true;
            case 't': s += '\t'; return true;
            case 'u': break;
            default: return fail_here("invalid escape");
        }
        std::uint32_t cp;
        if (!hex4(cp)) return false;
        // A low surrogate is valid only as the second half of a pair, so one that comes first is
        // refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("invalid unicode code point");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // Only a low surrogate escape may follow.
            for (char expected : {'\\', 'u'}) {
                if (at_end()) return fail_here("EOF while parsing a string");
                if (in_[pos_++] != expected) return fail_here("invalid unicode code point");
            }
            std::uint32_t low;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail_here("invalid unicode code point");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        text::append_utf8(s, cp);
        return true;
    }

    // After the opening quote. The text must be UTF-8: escapes always make
    // whole sequences, so checking the decoded text checks the raw bytes.
    bool string(std::string& s) {
        // Callers reuse their strings between members, so the earlier text has to go first.
        s.clear();
        for (;;) {
            std::size_t run = pos_;
            while (!at_end()) {
                // Ordinary bytes are copied in runs up to the next quote, backslash or control
                // byte. The comparison must be unsigned: where char is signed, the bytes of
                // multi-byte characters would be negative and pass for control characters.
                auto c = static_cast<unsigned char>(in_[pos_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++pos_;
            }
            s.append(in_.data() + run, pos_ - run);
            if (at_end()) return fail_here("EOF while parsing a string");
            char c = in_[pos_++];
            if (c == '"') {
                // Encoding is checked once the closing quote has been read, so the error is placed
                // after that quote, and a bad escape or control character anywhere in the string
                // is reported instead of it.
                if (!text::is_utf8(s)) return fail_here("invalid unicode code point");
                return true;
            }
            if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
            if (!escape(s)) return false;
        }
    }

    // A value of the wrong JSON type where `expected` belongs. Scalars are
    // read so the position follows them; containers are left unentered.
    bool invalid_type(int c, std::string_view expected) {
        // This returns false on every path, but a value that is itself malformed reports its own
        // syntax error first: nulx where a string belongs gives "expected value", not a type
        // error.
        std::string found;
        switch (c) {
            case 'n':
                ++pos_;
                if (!literal("ull")) return false;
                found = "null";
                break;
            case 't':
            case 'f':
                ++pos_;
                if (!literal(c == 't' ? "rue" : "alse")) return false;
                found = c == 't' ? "boolean `true`" : "boolean `false`";
                break;
            case '"':
                ++pos_;
                if (!string(scratch_)) return false;
                found = "string " + debug_quoted(scratch_);
                break;
            case '[': found = "sequence"; break;
            case '{': found = "map"; break;
            default: {
                if (c != '-' && !is_digit(c)) return fail_peek("expected value");
                Number n;
                if (!number(&n)) return false;
                found = n.describe();
            }
        }
        return fail_here(fmt::format("invalid type: {}, expected {}", found, expected));
    }

    bool read_string(std::string& out) {
        int c;
        if (!peek_value(c)) return false;
        if (c != '"') return invalid_type(c, "a string");
        ++pos_;
        return string(out);
    }

    bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
        int c;
        if (!peek_value(c)) return false;
        if (c != '-' && !is_digit(c)) return invalid_type(c, expected);
        Number n;
        if (!number(&n)) return false;
        // With a limit of 255, the number 255 is stored, 256 and -1 are invalid values, and 1.0 is
        // an invalid type, because a fraction or exponent makes a Float even when the value is
        // whole. Integers beyond 64 bits also arrive here as Float.
        if (n.kind == Number::Float) return fail_here(fmt::format("invalid type: {}, expected {}", n.describe(), expected));
        if (n.kind == Number::NegInt || n.u > max)
            return fail_here(fmt::format("invalid value: {}, expected {}", n.describe(), expected));
        out = n.u;
        return true;
    }

    bool read_u32(std::uint32_t& out) {
        std::uint64_t v;
        if (!read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32")) return false;
        out = static_cast<std::uint32_t>(v);
        return true;
    }

    // ---- containers

    // Before each element: whether another follows (`more`), consuming the
    // comma between elements.
    bool next_element(bool& first, bool& more) {
        int c;
        if (!peek_value(c, "EOF while parsing a list")) return false;
        // Only the closing bracket sets more to false, and that bracket stays unread for leave. On
        // failure more is still true, provided the caller started it as true. Either outcome ends
        // a caller's loop, and testing more afterwards tells an error from the end.
        more = c != ']';
        if (!more) return true;
        if (!first) {
            if (c != ',') return fail_peek("expected `,` or `]`");
            ++pos_;
            if (!peek_value(c)) return false;
            // A comma promises another element, so [1,] is refused at the bracket instead of
            // ending the list.
            if (c == ']') return fail_peek("expected value");
        }
        first = false;
        return true;
    }

    // Before each member: whether another follows; on true the key's opening
    // quote is consumed.
    bool next_key(bool& first, bool& more) {
        int c;
        if (!peek_value(c, "EOF while parsing an object")) return false;
        more = c != '}';
        if (!more) return true;
        if (!first) {
            if (c != ',') return fail_peek("expected `,` or `}`");
            ++pos_;
            // The closing brace gets no second chance after a comma: {"a":1,} reaches the quote
            // check below and fails as a key that is not a string.
            if (!peek_value(c)) return false;
        }
        first = false;
        if (c != '"') return fail_peek("key must be a string");
        ++pos_;
        return true;
    }

    bool colon() {
        int c;
        if (!peek_value(c, "EOF while parsing an object")) return false;
        if (c != ':') return fail_peek("expected `:`");
        ++pos_;
        return true;
    }

    // The end of an array that must hold no more elements.
    bool end_array() {
        int c;
        if (!peek_value(c, "EOF while parsing a list")) return false;
        // The closing bracket is left for leave. When a comma follows instead, it and any white
        // space are passed, so the error counts the first byte of the surplus element.
        if (c != ']') {
            if (c == ',') {
                ++pos_;
                skip_ws();
            }
            return fail_peek("trailing characters");
        }
        return true;
    }

    // A member nobody reads: checked like any other JSON, never built.
    bool skip_value() {
        // Calls itself for nested values. Each level goes through enter first, so the depth limit
        // also bounds the stack used on content nobody asked for.
        int c;
        if (!peek_value(c)) return false;
        bool first = true, more = true;
        switch (c) {
            case 'n': ++pos_; return literal("ull");
            case 't': ++pos_; return literal("rue");
            case 'f': ++pos_; return literal("alse");
            // The string is fully decoded, so bad escapes and invalid UTF-8 are refused in unknown
            // members too. Nested calls may overwrite scratch_ because its text is not needed
            // after this point.
            case '"': ++pos_; return string(scratch_);
            case '[':
                if (!enter()) return false;
                while (next_element(first, more) && more)
                    if (!skip_value()) return false;
                if (more) return false;
                leave();
                return true;
            case '{':
                if (!enter()) return false;
                while (next_key(first, more) && more)
                    if (!string(scratch_) || !colon() || !skip_value()) return false;
                if (more) return false;
                leave();
                return true;
            default:
                if (c != '-' && !is_digit(c)) return fail_peek("expected value");
                return number(nullptr);
        }
    }

    bool read_payload(std::vector<std::uint8_t>& out) {
        int c;
        if (!peek_value(c)) return false;
        if (c != '[') return invalid_type(c, "a sequence");
        if (!enter()) return false;
        bool first = true, more = true;
        // The loop stops both at the closing bracket and on an error; the test of more after it
        // separates the two, as in the other container loops.
        while (next_element(first, more) && more) {
            std::uint64_t v;
            if (!read_unsigned(v, 255, "u8")) return false;
            out.push_back(static_cast<std::uint8_t>(v));
        }
        if (more) return false;
        leave();
        return true;
    }

    bool read_headers(std::map<std::string, std::string>& out) {
        int c;
        if (!peek_value(c)) return false;
        if (c != '{') return invalid_type(c, "a map");
        if (!enter()) return false;
        bool first = true, more = true;
        // Both strings are refilled for each member, and the map receives copies.
        std::string key, value;
        while (next_key(first, more) && more) {
            if (!string(key) || !colon() || !read_string(value)) return false;
            out.insert_or_assign(key, value);  // a repeated name: the later value wins
        }
        if (more) return false;
        leave();
        return true;
    }

    // Seconds plus the whole seconds in the nanoseconds must fit a signed
    // 64-bit count.
    bool make_timestamp(std::uint64_t secs, std::uint32_t nanos, char close, QueueTimestamp& out) {
        constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        // Nanoseconds may exceed one second in the text: 5 s with 2'500'000'000 ns carries 2 and
        // becomes 7 s and 500'000'000 ns. The carry is at most 4, so subtracting it from kMax
        // cannot wrap, and testing before adding keeps the sum in range.
        std::uint64_t carry = nanos / 1'000'000'000u;
        if (secs > kMax || secs > kMax - carry) return fail_at_close(close, "overflow deserializing timestamp");
        out = {static_cast<std::int64_t>(secs + carry), nanos % 1'000'000'000u};
        return true;
    }

    bool read_timestamp(QueueTimestamp& out) {
        int c;
        if (!peek_value(c)) return false;
        std::uint64_t secs = 0;
        std::uint32_t nanos = 0;
        bool first = true, more = true;
        // The array form holds exactly the seconds and then the nanoseconds. A shorter array is
        // reported with the number of elements found.
        if (c == '[') {
            if (!enter()) return false;
            if (!next_element(first, more)) return false;
            if (!more) return fail_at_close(']', fmt::format("invalid length 0, expected {}", kTimestampStruct));
            if (!read_unsigned(secs, std::numeric_limits<std::uint64_t>::max(), "u64")) return false;
            if (!next_element(first, more)) return false;
            if (!more) return fail_at_close(']', fmt::format("invalid length 1, expected {}", kTimestampStruct));
            // The overflow test runs before the end of the array is checked, so an overflowing
            // time is reported as such even when surplus elements follow.
            if (!read_u32(nanos) || !make_timestamp(secs, nanos, ']', out) || !end_array()) return false;
            leave();
            return true;
        }
        if (c != '{') return invalid_type(c, kTimestampStruct);
        if (!enter()) return false;
        bool have_secs = false, have_nanos = false;
        std::string key;
        while (next_key(first, more) && more) {
            if (!string(key)) return false;
            bool is_secs = key == "secs_since_epoch";
            // Unlike the message object, a timestamp refuses unknown members instead of skipping
            // them.
            if (!is_secs && key != "nanos_since_epoch")
                return fail_at_close('}', fmt::format("unknown field `{}`, expected `secs_since_epoch` or "
                                                      "`nanos_since_epoch`",
                                                      key));
            bool& seen = is_secs ? have_secs : have_nanos;
            // Tested before the colon and value are read, so a repeated name is reported as a
            // duplicate even if its second value is malformed.
            if (seen) return fail_at_close('}', fmt::format("duplicate field `{}`", key));
            seen = true;
            if (!colon()) return false;
            if (is_secs ? !read_unsigned(secs, std::numeric_limits<std::uint64_t>::max(), "u64") : !read_u32(nanos))
                return false;
        }
        if (more) return false;
        if (!have_secs) return fail_at_close('}', "missing field `secs_since_epoch`");
        if (!have_nanos) return fail_at_close('}', "missing field `nanos_since_epoch`");
        if (!make_timestamp(secs, nanos, '}', out)) return false;
        leave();
        return true;
    }

    // The index is a position in kFields, and default stands for the last one, max_retries. A new
    // or moved field has to be changed in both places.
    bool read_field(std::size_t index, ZELKQueueMessage& m) {
        switch (index) {
            case 0: return read_string(m.id);
            case 1: return read_payload(m.payload);
            case 2: return read_headers(m.headers);
            case 3: return read_timestamp(m.timestamp);
            case 4: return read_u32(m.retry_count);
            default: return read_u32(m.max_retries);
        }
    }

    bool read_message_object(ZELKQueueMessage& m) {
        std::array<bool, kFields.size()> seen{};
        bool first = true, more = true;
        std::string key;
        while (next_key(first, more) && more) {
            if (!string(key)) return false;
            auto it = std::find(kFields.begin(), kFields.end(), key);
            // Unknown members are checked and dropped without being recorded in seen, so they may
            // repeat; only the six known names are refused as duplicates.
            if (it == kFields.end()) {
                if (!colon() || !skip_value()) return false;
                continue;
            }
            auto index = static_cast<std::size_t>(it - kFields.begin());
            if (seen[index]) return fail_at_close('}', fmt::format("duplicate field `{}`", key));
            seen[index] = true;
            if (!colon() || !read_field(index, m)) return false;
        }
        if (more) return false;
        // Runs only after the closing brace was seen. When several members are absent, the first
        // in kFields order is named, whatever the order in the text.
        for (std::size_t i = 0; i < kFields.size(); ++i)
            if (!seen[i]) return fail_at_close('}', fmt::format("missing field `{}`", kFields[i]));
        return true;
    }

    bool read_message_array(ZELKQueueMessage& m) {
        bool first = true, more = true;
        // Every element is required, the two retry counts included: an array that closes after
        // four elements fails with "invalid length 4". A seventh element is caught by end_array.
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            if (!next_element(first, more)) return false;
            if (!more)
                return fail_at_close(']', fmt::format("invalid length {}, expected {} with {} elements", i,
                                                      kMessageStruct, kFields.size()));
            if (!read_field(i, m)) return false;
        }
        return end_array();
    }

    bool read_message(ZELKQueueMessage& m) {
        int c;
        if (!peek_value(c)) return false;
        if (c == '{') {
            // Both body readers stop in front of the closing bracket, so fail_at_close can still
            // find it; the single leave below consumes it for either form.
            if (!enter() || !read_message_object(m)) return false;
        } else if (c == '[') {
            if (!enter() || !read_message_array(m)) return false;
        } else {
            return invalid_type(c, kMessageStruct);
        }
        leave();
        skip_ws();
        // Only white space may follow the message, so two messages in one text are refused at the
        // first byte of the second.
        if (!at_end()) return fail_peek("trailing characters");
        return true;
    }

    // A view, not a copy: the text has to outlive the Reader.
    std::string_view in_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    // Holds strings that are checked or quoted in an error but not kept in the message. Its
    // content is valid only until the next string is read into it.
    std::string scratch_;
    std::string error_;
    std::size_t error_at_ = 0;
};

}  // namespace

// The Reader lives only for this call, and the message's strings are copies, so the text may go
// away once the call returns.
Result<ZELKQueueMessage> message_from_json(std::string_view text) { return Reader(text).read(); }

}  // namespace zelk
