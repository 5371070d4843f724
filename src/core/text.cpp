/*
 * Treats strings as UTF-8 to trim, split, count, validate, repair and case-map them. The scanning
 * functions step through the bytes with ICU's macros, which yield a negative code point for an
 * ill-formed sequence. trim and split_white_space return views into the caller's characters, so
 * those must outlive the result, while the case mappings return new strings.
 */
#include "core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace zelk::text {

namespace {

const std::uint8_t* bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// An ill-formed sequence arrives as a negative value and counts as non-white, so it stops a trim
// and stays inside a split piece.
bool white(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Runs an ICU mapping function into a buffer that grows on demand. A failure is not reported: the
// caller gets the text unmapped, with ill-formed sequences already replaced.
template <class Fn>
std::string map_case(std::string_view s, Fn fn) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
    // Invalid UTF-8 would make ICU fail the whole mapping: map the lossy form.
    std::string in = is_utf8(s) ? std::string(s) : lossy_utf8(s);
    if (U_FAILURE(status)) return in;
    std::string out(in.size() + 16, '\0');
    for (;;) {
        // ICU functions return at once if status already holds an error, so it must be cleared
        // before a retry.
        status = U_ZERO_ERROR;
        int32_t n = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), in.data(),
                       static_cast<int32_t>(in.size()), &status);
        // On overflow n is the full length needed, so the next pass fits. A result that fills the
        // buffer exactly has no room for a terminator; ICU reports that as a warning, which
        // U_FAILURE ignores.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(n));
            continue;
        }
        if (U_FAILURE(status)) return in;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
}

}  // namespace

std::string_view trim(std::string_view s) noexcept {
    const auto* b = bytes(s);
    const auto len = static_cast<int32_t>(s.size());
    int32_t start = 0;
    while (start < len) {
        int32_t i = start;
        UChar32 c;
        U8_NEXT(b, i, len, c);
        if (!white(c)) break;
        start = i;
    }
    int32_t end = len;
    while (end > start) {
        int32_t i = end;
        UChar32 c;
        // The backward step is bounded by start. For all-white text start has already reached len,
        // so this loop is skipped and the result is empty.
        U8_PREV(b, start, i, c);
        if (!white(c)) break;
        end = i;
    }
    return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::vector<std::string_view> split_white_space(std::string_view s) {
    const auto* b = bytes(s);
    const auto len = static_cast<int32_t>(s.size());
    std::vector<std::string_view> out;
    // -1 means no piece is open, so runs of white space yield no empty pieces: " ab  c" gives the
    // ranges [1, 3) and [5, 6).
    int32_t start = -1;
    for (int32_t i = 0; i < len;) {
        int32_t at = i;
        UChar32 c;
        U8_NEXT(b, i, len, c);
        if (white(c)) {
            if (start >= 0) out.push_back(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
            start = -1;
        } else if (start < 0) {
            start = at;
        }
    }
    if (start >= 0) out.push_back(s.substr(static_cast<std::size_t>(start)));
    return out;
}

std::size_t code_points(std::string_view s) noexcept {
    const auto* b = bytes(s);
    const auto len = static_cast<int32_t>(s.size());
    std::size_t n = 0;
    for (int32_t i = 0; i < len;) {
        if (b[i] < 0x80) {
            ++i;
        } else {
            UChar32 c;
            U8_NEXT(b, i, len, c);
        }
        // An ill-formed sequence counts as one, matching the single replacement character that
        // lossy_utf8 writes for it.
        ++n;
    }
    return n;
}

bool is_utf8(std::string_view s) noexcept {
    const auto* b = bytes(s);
    const auto len = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < len;) {
        if (b[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(b, i, len, c);
        if (c < 0) return false;
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* b = bytes(s);
    const auto len = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < len;) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(b, i, len, c);
        if (c < 0) {
            // U+FFFD takes three bytes, so the output can outgrow the reserved size.
            out += "\xEF\xBF\xBD";
        } else {
            out.append(s.data() + start, static_cast<std::size_t>(i - start));
        }
    }
    return out;
}

std::string to_lower(std::string_view s) {
    // ASCII text lower-cases the same under the root locale: skip ICU.
    if (std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return ascii_lower(s);
    return map_case(s, &ucasemap_utf8ToLower);
}
std::string to_upper(std::string_view s) { return map_case(s, &ucasemap_utf8ToUpper); }

// Bytes of multi-byte UTF-8 sequences are 0x80 or above, so they are left alone and valid text
// stays valid.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Folds byte by byte without building copies; letters outside ASCII must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace zelk::text
