/*
 * Rewrites a schema's regular expression into RE2 syntax, compiles it and searches text with it.
 * to_re2 walks the pattern once and tracks whether it stands inside a bracket class, because a
 * shorthand becomes bare members there but needs brackets of its own outside. compile wraps the
 * outcome in a shared object that a caller can keep for many searches, whereas the search that
 * takes a pattern text compiles it anew on each call.
 */
#include "validation/schema_pattern.hpp"

#include <re2/re2.h>

namespace zelk::schema_pattern {

namespace {

// Unicode White_Space.
constexpr std::string_view kSpace =
    R"(\x{9}-\x{D}\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
// Its complement, for \S inside a bracket class.
constexpr std::string_view kNotSpace =
    R"(\x{0}-\x{8}\x{E}-\x{1F}\x{21}-\x{84}\x{86}-\x{9F}\x{A1}-\x{167F}\x{1681}-\x{1FFF}\x{200B}-\x{2027})"
    R"(\x{202A}-\x{202E}\x{2030}-\x{205E}\x{2060}-\x{2FFF}\x{3001}-\x{10FFFF})";
// Alphabetic (letters, letter numbers, marks and the enclosed letters that
// are Other_Alphabetic), decimal digits, connector punctuation, joiners.
constexpr std::string_view kWord =
    R"(\p{L}\p{Nl}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}\x{24B6}-\x{24E9}\x{1F130}-\x{1F149}\x{1F150}-\x{1F169})"
    R"(\x{1F170}-\x{1F189})";

// 8 << 20 bytes is 8 MiB, applied to each compiled pattern separately.
constexpr std::int64_t kMemoryBudget = 8 << 20;

// Inside a class the members are added bare and `negated` is ignored, so a caller there must pass
// members that are already complemented. Outside, \s becomes "[...]" and \S becomes "[^...]".
void append_class(std::string& out, std::string_view members, bool negated, bool in_class) {
    if (in_class) {
        out += members;
        return;
    }
    out += negated ? "[^" : "[";
    out += members;
    out += ']';
}

}  // namespace

std::string to_re2(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 16);
    int depth = 0;  // nesting of bracket classes
    for (std::size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        // The escape is consumed as a pair, so "\[" does not change the depth and the d in "\\d"
        // stays a plain letter. A lone backslash at the end falls through, is copied, and makes
        // RE2 refuse the pattern.
        if (c == '\\' && i + 1 < p.size()) {
            char n = p[++i];
            bool in_class = depth > 0;
            switch (n) {
                // \p{Nd} and \P{Nd} are valid both inside and outside a class, so the digit
                // shorthands need no branch.
                case 'd': out += R"(\p{Nd})"; break;
                case 'D': out += R"(\P{Nd})"; break;
                case 's': append_class(out, kSpace, false, in_class); break;
                case 'S':
                    // A "^" negates only at the start of a class, so here the complement has to be
                    // spelled out as ranges.
                    if (in_class) {
                        out += kNotSpace;
                    } else {
                        append_class(out, kSpace, true, false);
                    }
                    break;
                case 'w': append_class(out, kWord, false, in_class); break;
                case 'W':
                    if (in_class) {
                        out += R"(\W)";
                    } else {
                        append_class(out, kWord, true, false);
                    }
                    break;
                default:
                    out += c;
                    out += n;
            }
            continue;
        }
        if (c == '[') {
            if (depth > 0 && p.substr(i).starts_with("[:")) {
                // A named ASCII class such as [:alpha:] is copied whole.
                std::size_t end = p.find(":]", i + 2);
                if (end != std::string_view::npos) {
                    // Copying it in one piece keeps its brackets out of the depth count. In
                    // "[[:alpha:]\d]" the depth stays 1, so \d is still seen as inside the class.
                    out += p.substr(i, end + 2 - i);
                    i = end + 1;
                    continue;
                }
            }
            ++depth;
            out += c;
            if (depth == 1) {
                // "[^" and a "]" right after the opening are part of the class.
                if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
                if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
            }
            continue;
        }
        // Outside a class "]" is an ordinary character, so the depth does not drop below zero.
        if (c == ']' && depth > 0) --depth;
        out += c;
    }
    return out;
}

// Defined here so that the header does not depend on RE2. The expression may have failed to
// compile; compile checks this before it hands an object out.
class CompiledPattern {
public:
    explicit CompiledPattern(const std::string& translated, const RE2::Options& options) : re(translated, options) {}
    RE2 re;
};

std::shared_ptr<const CompiledPattern> compile(std::string_view pattern) {
    RE2::Options options;
    // A bad pattern is reported through ok() below instead of being written to the log.
    options.set_log_errors(false);
    options.set_max_mem(kMemoryBudget);
    auto compiled = std::make_shared<const CompiledPattern>(to_re2(pattern), options);
    if (!compiled->re.ok()) return nullptr;
    return compiled;
}

// The match is unanchored unless the pattern has its own "^" or "$". The StringPiece only borrows
// the text.
bool search(const CompiledPattern& pattern, std::string_view text) {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern.re);
}

std::optional<bool> search(std::string_view pattern, std::string_view text) {
    auto compiled = compile(pattern);
    if (!compiled) return std::nullopt;
    return search(*compiled, text);
}

}  // namespace zelk::schema_pattern
