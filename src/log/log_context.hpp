// ZELKLogContext: the calling thread's map of text fields (trace and span
// identifiers among them) that the logger copies into every record made on
// that thread. Each thread sees only its own map; no lock guards it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

class ZELKLogContext {
public:
    using Map = std::map<std::string, std::string, std::less<>>;
    // Immutable once published: a record keeps the map it was made with
    // while the thread goes on changing its own (copy on write), so the
    // caller's path copies a pointer, not the entries.
    using Snapshot = std::shared_ptr<const Map>;

    // A copy of the calling thread's value for `key`, or none.
    static std::optional<std::string> get(std::string_view key);
    // Sets an entry of the calling thread's map, or empties the map.
    static void set(std::string key, std::string value);
    static void clear() noexcept;

    // The calling thread's map as it is now; null while it is empty.
    static Snapshot snapshot() noexcept;
};

}  // namespace zelk
