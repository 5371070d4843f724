// ZELKFileSystem for Python: paths in and out as text (path bytes that are
// not UTF-8 come back with U+FFFD), each failure a RuntimeError led by the
// method's own prefix.
#include <nlohmann/json.hpp>

#include <filesystem>

#include "core/text.hpp"
#include "fs/file_system.hpp"
#include "fs/json_text.hpp"
#include "py/frame.hpp"
#include "py/fs.hpp"
#include "py/tree.hpp"

namespace zelk::py {

namespace {

using std::filesystem::path;

// Exposes the application file system to Python through free functions that create() binds to
// method names in one ClassBuilder table. A call arrives with its arguments already converted,
// goes on to the file system object through its arrow operator or a direct call, and comes back as
// text, a bool or nothing. Calls that return a Result pass through or_raise, which turns the error
// into a Python exception and a C++ throw. Paths go back through text_of. bind_fs is the entry
// point that hands the class to the registry.
std::string text_of(const path& p) { return text::lossy_utf8(p.native()); }

// Takes the Result as an rvalue so the value can be moved out, which lets each wrapper below stay
// a single expression. The prefix tells the Python caller which operation failed.
template <class T>
T or_raise(Result<T>&& r, std::string_view prefix) {
    if (!r) {
        raise_error(r.error(), prefix);
        // The Python error is set first, then this throw leaves the wrapper. Without it, control
        // would go on to read a value that the Result does not hold.
        throw ErrorAlreadySet{};
    }
    // A Result<void> has no value to move, so for it this branch is discarded at compile time and
    // the function simply ends.
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Consumes the converted argument by moving it into the path; project_root must not be read
// afterwards.
ZELKFileSystem make(std::string& project_root) { return ZELKFileSystem(path(std::move(project_root))); }

ZELKFileSystem new_auto_root_py() {
    return or_raise(ZELKFileSystem::new_auto_root(), "Failed to create filesystem: ");
}

bool exists(const ZELKFileSystem& fs, std::string& p) { return fs->exists(p); }

// Hands back the caller's own spelling, not a resolved path: "a/b" comes back as "a/b".
std::string safe_mkdir(const ZELKFileSystem& fs, std::string& p) {
    or_raise(fs->safe_mkdir(p), "Failed to create directory: ");
    return p;
}

std::string ensure_parent_dir(const ZELKFileSystem& fs, std::string& p) {
    // The path inside the Result is moved out into a temporary that lives until text_of has made
    // its string.
    return text_of(or_raise(fs->ensure_parent_dir(p), "Failed to ensure parent directory: "));
}

std::string read_text(const ZELKFileSystem& fs, std::string& p) {
    return or_raise(fs.read_text(p), "Failed to read text: ");
}

void atomic_write_text(const ZELKFileSystem& fs, std::string& p, std::string_view text) {
    or_raise(fs->atomic_write_text(p, text), "Failed to write text: ");
}

void atomic_write_bytes(const ZELKFileSystem& fs, std::string& p, Bytes& data) {
    or_raise(fs->atomic_write_bytes(p, data.data), "Failed to write bytes: ");
}

void append_text(const ZELKFileSystem& fs, std::string& p, std::string_view text) {
    or_raise(fs->append_text(p, text), "Failed to append text: ");
}

// Two stages can fail, each under its own prefix: reading the document, then turning it back into
// text. Python receives a string, so the caller still has to decode it.
std::string read_json(const ZELKFileSystem& fs, std::string& p) {
    auto value = or_raise(fs->read_json(p), "Failed to read JSON: ");
    return or_raise(json_text::pretty(value), "Failed to serialize JSON: ");
}

void write_json(const ZELKFileSystem& fs, std::string& p, std::string_view value) {
    // The text is parsed before the file system is asked to write, so invalid JSON leaves the
    // target as it was.
    auto parsed = json_text::parse(value);
    // Bad input is a ValueError, which lets a caller tell it from the RuntimeError of a failed
    // write. The next line dereferences parsed, so throw_py must not return.
    if (!parsed) throw_py(PyExc_ValueError, "Invalid JSON: " + parsed.error().display());
    or_raise(fs->write_json(p, *parsed), "Failed to write JSON: ");
}

void copy_file(const ZELKFileSystem& fs, std::string& from, std::string& to) {
    or_raise(fs->copy_file(from, to), "Failed to copy file: ");
}

void remove_file(const ZELKFileSystem& fs, std::string& p) { or_raise(fs->remove_file(p), "Failed to remove file: "); }

void remove_dir_all(const ZELKFileSystem& fs, std::string& p) {
    or_raise(fs->remove_dir_all(p), "Failed to remove directory: ");
}

std::string get_project_root(const ZELKFileSystem& fs) { return text_of(fs->project_root()); }
std::string get_app_dir(const ZELKFileSystem& fs) { return text_of(fs->app_dir()); }

// The category is a template argument, so each instantiation is a function of its own that takes
// nothing but the file system. That is the shape create() needs for methods without arguments.
template <const char* Category>
std::string get_category_dir(const ZELKFileSystem& fs) {
    return text_of(fs->category_dir(Category));
}
// These are named arrays because a string literal cannot itself be an argument for a const char*
// template parameter.
constexpr char kLogs[] = "logs";
constexpr char kCache[] = "cache";
// Python sees this one as get_temp_dir, while the category name passed down is "tmp".
constexpr char kTmp[] = "tmp";
constexpr char kReports[] = "reports";
constexpr char kObservability[] = "observability";

// The category comes from Python as free text and is passed on as it is; this layer does not
// compare it with the five names above.
std::string ensure_category_path(const ZELKFileSystem& fs, std::string_view category, std::string& path_or_name) {
    return text_of(fs->ensure_category_path(category, path_or_name));
}

std::string normalize_under_category(const ZELKFileSystem& fs, std::string_view category,
                                     std::string& path_or_name) {
    return text_of(fs->normalize_under_category(category, path_or_name));
}

// In each docstring the part before "--" is the signature, which CPython splits off as
// __text_signature__. It is written apart from the argument names given as template arguments, so
// renaming a parameter means changing both.
PyTypeObject* create() {
    return ClassBuilder<ZELKFileSystem>("ZELKFileSystem")
        .doc("ZELKFileSystem(project_root)\n--\n\n"
             "An application's own files: the project root and the data root below it\n"
             "(<project_root>/.zel) with the category directories logs, cache, tmp,\n"
             "reports and observability, created on first use. Relative paths resolve\n"
             "against the current directory.")
        .init<&make, "project_root">()
        .static_method<"new_auto_root_py", &new_auto_root_py>(
            "new_auto_root_py()\n--\n\nA file system rooted at the current directory.")
        .method<"exists", &exists, "path">(
            "exists($self, path)\n--\n\nTrue when the path's metadata can be read (links followed).")
        .method<"safe_mkdir", &safe_mkdir, "path">(
            "safe_mkdir($self, path)\n--\n\nCreates the directory and its missing ancestors; returns path.")
        .method<"ensure_parent_dir", &ensure_parent_dir, "path">(
            "ensure_parent_dir($self, path)\n--\n\n"
            "Creates the parent of path and returns it; the project root when path has no parent.")
        .method<"read_text", &read_text, "path">("read_text($self, path)\n--\n\nThe whole file as UTF-8 text.")
        .method<"atomic_write_text", &atomic_write_text, "path", "text">(
            "atomic_write_text($self, path, text)\n--\n\nReplaces the file with text in one step.")
        .method<"atomic_write_bytes", &atomic_write_bytes, "path", "data">(
            "atomic_write_bytes($self, path, data)\n--\n\nReplaces the file with data (bytes) in one step.")
        .method<"append_text", &append_text, "path", "text">(
            "append_text($self, path, text)\n--\n\nAppends text, creating the file when missing.")
        .method<"read_json", &read_json, "path">(
            "read_json($self, path)\n--\n\nThe file's JSON document as pretty text with sorted keys.")
        .method<"write_json", &write_json, "path", "value">(
            "write_json($self, path, value)\n--\n\n"
            "Writes the JSON text value pretty-printed with sorted keys; ValueError when it is not JSON.")
        .method<"copy_file", &copy_file, "from", "to">(
            "copy_file($self, from, to)\n--\n\nCopies contents and permission bits, replacing to.")
        .method<"remove_file", &remove_file, "path">(
            "remove_file($self, path)\n--\n\nRemoves one file; a missing file is not an error.")
        .method<"remove_dir_all", &remove_dir_all, "path">(
            "remove_dir_all($self, path)\n--\n\nRemoves a directory tree; a missing one is not an error.")
        .method<"get_project_root", &get_project_root>("get_project_root($self)\n--\n\nThe project root.")
        .method<"get_app_dir", &get_app_dir>("get_app_dir($self)\n--\n\nThe data root, created on demand.")
        .method<"get_logs_dir", &get_category_dir<kLogs>>(
            "get_logs_dir($self)\n--\n\nThe logs directory, created on demand.")
        .method<"get_cache_dir", &get_category_dir<kCache>>(
            "get_cache_dir($self)\n--\n\nThe cache directory, created on demand.")
        .method<"get_temp_dir", &get_category_dir<kTmp>>(
            "get_temp_dir($self)\n--\n\nThe tmp directory, created on demand.")
        .method<"get_reports_dir", &get_category_dir<kReports>>(
            "get_reports_dir($self)\n--\n\nThe reports directory, created on demand.")
        .method<"get_observability_dir", &get_category_dir<kObservability>>(
            "get_observability_dir($self)\n--\n\nThe observability directory, created on demand.")
        .method<"ensure_category_path", &ensure_category_path, "category", "path_or_name">(
            "ensure_category_path($self, category, path_or_name)\n--\n\n"
            "The category directory joined with path_or_name (an absolute path or '..'\n"
            "escapes it), its parent created.")
        .method<"normalize_under_category", &normalize_under_category, "category", "path_or_name">(
            "normalize_under_category($self, category, path_or_name)\n--\n\n"
            "The category directory joined with only the final name of path_or_name.")
        .create();
}

}  // namespace

bool bind_fs(ClassRegistry& registry) {
    static const ClassMaker kMakers[] = {
        {"ZELKFileSystem", &create},
    };
    // One slot for each entry of kMakers, sized from that table so the two stay in step when a
    // class is added. Being static, the slots start out null and outlive the call.
    static PyTypeObject* made[std::size(kMakers)] = {};
    return add_classes(registry, kMakers, made);
}

}  // namespace zelk::py
