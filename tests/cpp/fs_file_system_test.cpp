/*
 * Exercises the file system layer on real files under a scratch directory: reading, appending,
 * copying, removing, JSON, and the directories kept for categories. The fixture builds one object
 * with the scratch directory as project root and "data" below it as data root, and most cases call
 * the implementation behind it through fs(). Failures are compared as complete texts, operation
 * name and system error included. Where stack or descriptor use matters, the call runs on a thread
 * with a small stack, or under a lowered descriptor limit.
 */
#include "fs/file_system.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "fs_scratch_dir.hpp"

namespace zelk {
namespace {

class FileSystemTest : public zelk::testing::ScratchDir {
protected:
    // The base class goes first because both roots are built from its dir_.
    void SetUp() override {
        ScratchDir::SetUp();
        fs_.emplace(ZELKFileSystem::from_roots(dir_, dir_ / "data"));
    }
    const FileSystemImpl& fs() const { return fs_->impl(); }

    // Optional because the roots are known only in SetUp; fs() dereferences it, so it may be used
    // only after that.
    std::optional<ZELKFileSystem> fs_;
};

// A success becomes "<ok>", so an unexpected one shows up as a readable mismatch and error() is
// not called on a result that holds none.
std::string error_of(const Result<void>& r) { return r ? "<ok>" : r.error().display(); }
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? "<ok>" : r.error().display();
}

TEST_F(FileSystemTest, FailureTextsNameTheOperationAndTheSystemError) {
    // This file serves several rows: as a parent that is no directory, as a tree to remove, and as
    // text that is not JSON.
    put(at("file"), "x");
    put(at("bad"), "\xff\xfe");
    std::filesystem::create_directory(at("dir"));
    std::string nul = at("n");
    nul += '\0';

    const struct {
        const char* what;
        // Stored as a callable so that each operation runs in the loop, one row at a time, and not
        // while the table is built.
        std::function<std::string()> run;
        // A plain file in a directory's place gives two different errors. Appending to file/x has
        // to make "file" itself, which reports File exists (17); a parent for file/sub/x means
        // making "file/sub" below it, which reports Not a directory (20).
        std::string text;
    } cases[] = {
        {"read missing", [&] { return error_of(fs().read_text(at("missing"))); },
         "read_text open failed: No such file or directory (os error 2)"},
        {"read directory", [&] { return error_of(fs().read_text(at("dir"))); },
         "read_text read failed: Is a directory (os error 21)"},
        {"read non-UTF-8", [&] { return error_of(fs().read_text(at("bad"))); },
         "read_text read failed: stream did not contain valid UTF-8"},
        {"read NUL in path", [&] { return error_of(fs().read_text(nul)); },
         "read_text open failed: file name contained an unexpected NUL byte"},
        {"mkdir under file", [&] { return error_of(fs().safe_mkdir(at("file/sub"))); },
         "safe_mkdir failed: Not a directory (os error 20)"},
        {"parent under file", [&] { return error_of(fs().ensure_parent_dir(at("file/sub/x"))); },
         "safe_mkdir failed: Not a directory (os error 20)"},
        {"append to directory", [&] { return error_of(fs().append_text(at("dir"), "x")); },
         "append_text open failed: Is a directory (os error 21)"},
        {"append under file", [&] { return error_of(fs().append_text(at("file/x"), "x")); },
         "safe_mkdir failed: File exists (os error 17)"},
        {"write over directory", [&] { return error_of(fs().atomic_write_text(at("dir"), "x")); },
         "atomic_write_text rename failed: Is a directory (os error 21)"},
        {"copy missing", [&] { return error_of(fs().copy_file(at("missing"), at("to"))); },
         "copy_file failed: No such file or directory (os error 2)"},
        {"copy directory", [&] { return error_of(fs().copy_file(at("dir"), at("to"))); },
         "copy_file failed: the source path is neither a regular file nor a symlink to a regular file"},
        {"remove directory as file", [&] { return error_of(fs().remove_file(at("dir"))); },
         "remove_file failed: Is a directory (os error 21)"},
        {"remove file as tree", [&] { return error_of(fs().remove_dir_all(at("file"))); },
         "remove_dir_all failed: Not a directory (os error 20)"},
        {"read JSON of bad text", [&] { return error_of(fs().read_json(at("file"))); },
         "json read failed: invalid literal at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.run(), c.text) << c.what;
    EXPECT_TRUE(std::filesystem::is_regular_file(at("file"))) << "remove_dir_all must not delete a plain file";
    EXPECT_EQ(fs().read_text(at("missing")).error().kind(), ZELKError::Kind::Other);
}

TEST_F(FileSystemTest, RemovalTreatsMissingAsSuccessAndNeverFollowsLinks) {
    EXPECT_TRUE(fs().remove_file(at("missing")));
    EXPECT_TRUE(fs().remove_dir_all(at("missing")));

    std::filesystem::create_directories(at("keep/inner"));
    put(at("keep/inner/f"), "kept");
    std::filesystem::create_directories(at("tree/a/b"));
    put(at("tree/a/b/f"), "x");
    put(at("tree/top"), "x");
    // Both links lead to "keep": one is met inside the tree during the walk, the other is itself
    // the path handed to remove_dir_all. In either case only the link may go.
    ASSERT_EQ(::symlink(at("keep").c_str(), at("tree/a/link").c_str()), 0);
    ASSERT_EQ(::symlink(at("keep").c_str(), at("dirlink").c_str()), 0);

    EXPECT_TRUE(fs().remove_dir_all(at("tree")));
    EXPECT_FALSE(std::filesystem::exists(at("tree")));
    EXPECT_TRUE(fs().remove_dir_all(at("dirlink")));
    // symlink_status looks at the link itself, so even a link left dangling would count as still
    // there.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(at("dirlink"))));
    EXPECT_EQ(slurp(at("keep/inner/f")), "kept");
}

// Runs `fn` on a thread with a 256 KiB stack, where a walk that recursed
// once per level would overflow long before the depths used here.
template <class F>
void on_small_stack(F fn) {
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_attr_init(&attr), 0);
    ASSERT_EQ(::pthread_attr_setstacksize(&attr, 256 << 10), 0);
    pthread_t t;
    // pthread_create takes a plain function pointer, which a lambda without captures converts to;
    // the callable travels through the void* argument instead.
    auto body = [](void* p) -> void* {
        (*static_cast<F*>(p))();
        return nullptr;
    };
    // The thread gets the address of this frame's fn, so the join below must come before the
    // return.
    ASSERT_EQ(::pthread_create(&t, &attr, body, &fn), 0);
    ::pthread_join(t, nullptr);
    ::pthread_attr_destroy(&attr);
}

TEST_F(FileSystemTest, DeepTreeIsRemovedWithBoundedStackAndDescriptors) {
    // 3,000 levels: deeper than PATH_MAX allows by name, so built relative.
    // On tmpfs when there is one: a disk mounted with discard takes seconds
    // to free that many directories.
    constexpr int kDepth = 3000;
    std::string base = at("");
    std::string shm = "/dev/shm/zelk-deep-XXXXXX";
    // mkdtemp writes the chosen name over the X's in shm, so base then holds the real directory.
    if (std::filesystem::is_directory("/dev/shm") && ::mkdtemp(shm.data())) base = shm;
    // Removes the directory only if mkdtemp made it here; the scratch directory is left to the
    // fixture. As a destructor it also runs when an ASSERT returns early, and rmdir succeeds once
    // "deep" is gone.
    struct Cleanup {
        std::string dir;
        bool own;
        ~Cleanup() {
            if (own) ::rmdir(dir.c_str());
        }
    } cleanup{base, base != at("")};
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::mkdirat(fd, "deep", 0700), 0);
    int cur = ::openat(fd, "deep", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    // Each level is made relative to its parent's descriptor, which is closed once the child is
    // open, so no path is ever passed whole: 3,000 times "/d" is 6,000 bytes, against a PATH_MAX
    // of 4,096 on Linux.
    for (int i = 0; i < kDepth; ++i) {
        ASSERT_EQ(::mkdirat(cur, "d", 0700), 0);
        // A file beside the subdirectory at every hundredth level, 30 in all, so that the walk
        // meets both kinds of entry.
        if (i % 100 == 0) ::close(::openat(cur, "f", O_WRONLY | O_CREAT, 0600));
        int next = ::openat(cur, "d", O_RDONLY | O_DIRECTORY);
        ::close(cur);
        ASSERT_GE(next, 0);
        cur = next;
    }
    ::close(cur);

    // Far fewer descriptors than levels.
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    // Only the soft limit is lowered; the hard one stays, so the old value can be restored without
    // privileges. The limit holds for the whole process and is therefore put back before the
    // checks.
    low.rlim_cur = 128;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    Result<void> removed;
    const std::string top = base + "/deep";
    on_small_stack([&] { removed = fs().remove_dir_all(top); });
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_TRUE(removed) << error_of(removed);
    EXPECT_FALSE(std::filesystem::exists(top));
}

TEST_F(FileSystemTest, DeepJsonFailsWithTheParseErrorBeforeAnyWalk) {
    // Nesting is allowed to 512 levels, so the 513th bracket is the first refused and the error
    // names column 513. The small stack would expose code that recursed through all 70,000.
    const std::string deep = std::string(70000, '[') + std::string(70000, ']');
    put(at("deep.json"), deep);
    Result<nlohmann::json> read;
    on_small_stack([&] { read = fs().read_json(at("deep.json")); });
    EXPECT_EQ(error_of(read), "json read failed: recursion limit exceeded at line 1 column 513");
    // 512 levels are still a document.
    put(at("ok.json"), std::string(512, '[') + std::string(512, ']'));
    read = fs().read_json(at("ok.json"));
    EXPECT_TRUE(read) << error_of(read);
}

TEST_F(FileSystemTest, CopyReplacesContentAndPermissionsAndSurvivesCopyOntoItself) {
    put(at("from"), "new content");
    ::chmod(at("from").c_str(), 0640);
    // Longer than the source, 24 bytes against 11, so a copy that did not truncate would leave a
    // tail of the old text.
    put(at("out/to"), "older and longer content");
    ASSERT_TRUE(fs().copy_file(at("from"), at("out/to")));  // "out" does not exist yet: created
    EXPECT_EQ(slurp(at("out/to")), "new content");
    struct stat st;
    ASSERT_EQ(::stat(at("out/to").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A second name for the same inode: opening it for writing with truncation would empty the
    // source before it was read, and comparing the two paths would not reveal that.
    ASSERT_EQ(::link(at("from").c_str(), at("hard").c_str()), 0);
    ASSERT_TRUE(fs().copy_file(at("from"), at("from")));
    ASSERT_TRUE(fs().copy_file(at("from"), at("hard")));
    EXPECT_EQ(slurp(at("from")), "new content");
}

TEST_F(FileSystemTest, AppendCreatesThenAppends) {
    ASSERT_TRUE(fs().append_text(at("logs/a.log"), "one\n"));
    ASSERT_TRUE(fs().append_text(at("logs/a.log"), "two\n"));
    EXPECT_EQ(slurp(at("logs/a.log")), "one\ntwo\n");
    EXPECT_EQ(*fs_->read_text(at("logs/a.log")), "one\ntwo\n");
}

TEST_F(FileSystemTest, JsonIsSortedTwoSpacesWithoutTrailingNewline) {
    put(at("in.json"), " {\"b\": {\"z\": 1, \"y\": [1, 2]}, \"a\": [], \"c\": {}} \n");
    auto value = fs().read_json(at("in.json"));
    ASSERT_TRUE(value);
    ASSERT_TRUE(fs().write_json(at("out.json"), *value));
    // Keys come out sorted at both levels although the input has b before a and z before y. Filled
    // arrays take one line per element, while empty ones stay closed on their line.
    EXPECT_EQ(slurp(at("out.json")),
              "{\n  \"a\": [],\n  \"b\": {\n    \"y\": [\n      1,\n      2\n    ],\n    \"z\": 1\n  },\n  \"c\": {}\n}");

    put(at("two.json"), "{} {}");
    // Only the prefix is compared, which leaves the parser's own wording open.
    EXPECT_TRUE(error_of(fs().read_json(at("two.json"))).starts_with("json read failed: "));
}

TEST_F(FileSystemTest, CategoryDirectoriesAreCreatedOnDemand) {
    // The fixture's object already exists here, so building it created nothing; the first
    // category_dir call does.
    EXPECT_FALSE(std::filesystem::exists(at("data")));
    EXPECT_EQ(fs().category_dir("logs"), dir_ / "data/logs");
    EXPECT_TRUE(std::filesystem::is_directory(at("data/logs")));
    EXPECT_EQ(fs().category_dir("anything"), dir_ / "data/anything");

    const struct {
        // Case matters: "Logs" falls back to the data root in these two functions, as the empty
        // category does, whereas category_dir above accepts even "anything" as a directory name.
        const char* category;
        const char* path_or_name;
        std::string ensured;     // ensure_category_path
        // Keeps just the last component, so sub/x.log becomes x.log, and a path ending in .. has
        // no file name and yields the bare directory.
        std::string normalized;  // normalize_under_category
    } cases[] = {
        {"logs", "sub/x.log", "data/logs/sub/x.log", "data/logs/x.log"},
        {"logs", "../../etc/x.log", "data/logs/../../etc/x.log", "data/logs/x.log"},
        {"Logs", "x", "data/x", "data/x"},
        {"", "x", "data/x", "data/x"},
        {"reports", "", "data/reports/", "data/reports/"},
        {"reports", "a/..", "data/reports/a/..", "data/reports/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.category) + " " + c.path_or_name);
        // Compared as native strings because path equality goes by components and would overlook a
        // doubled slash.
        EXPECT_EQ(fs().ensure_category_path(c.category, c.path_or_name).native(), at(c.ensured));
        EXPECT_EQ(fs().normalize_under_category(c.category, c.path_or_name).native(), at(c.normalized));
    }
    EXPECT_TRUE(std::filesystem::is_directory(at("data/logs/sub")));
    EXPECT_EQ(fs().ensure_category_path("logs", "/abs/x"), "/abs/x");
}

TEST_F(FileSystemTest, CreationThatCannotHappenStillReturnsThePath) {
    put(at("blocker"), "x");
    // The project root is a plain file, so .zel cannot be made below it. These calls return a path
    // and no error, so a caller notices only on using it.
    auto blocked = ZELKFileSystem(at("blocker"));
    EXPECT_EQ(blocked->category_dir("logs").native(), at("blocker/.zel/logs"));
    EXPECT_EQ(blocked->app_dir().native(), at("blocker/.zel"));
    EXPECT_TRUE(std::filesystem::is_regular_file(at("blocker")));
}

TEST_F(FileSystemTest, RootsAndParents) {
    EXPECT_EQ(ZELKFileSystem("")->app_data_root(), ".zel");
    EXPECT_EQ(ZELKFileSystem("/srv/app")->app_data_root(), "/srv/app/.zel");
    EXPECT_EQ(ZELKFileSystem("/srv/app/")->app_data_root(), "/srv/app/.zel");
    EXPECT_FALSE(std::filesystem::exists(at("never")));
    (void)ZELKFileSystem(at("never"));
    EXPECT_FALSE(std::filesystem::exists(at("never")));

    enter();
    // A bare name has an empty parent, which comes back as it is; "/" has no parent at all, and
    // the answer is then dir_.
    EXPECT_EQ(*fs().ensure_parent_dir("x.txt"), "");
    EXPECT_EQ(*fs().ensure_parent_dir("/"), dir_);
    EXPECT_EQ(*fs().ensure_parent_dir("p/q/x.txt"), "p/q");
    EXPECT_TRUE(std::filesystem::is_directory(at("p/q")));
    EXPECT_TRUE(fs().safe_mkdir(""));

    auto auto_root = ZELKFileSystem::new_auto_root();
    ASSERT_TRUE(auto_root);
    EXPECT_EQ((*auto_root)->project_root(), std::filesystem::current_path());
    EXPECT_EQ((*auto_root)->app_data_root(), std::filesystem::current_path() / ".zel");
}

TEST_F(FileSystemTest, LostCurrentDirectoryFailsRootDetection) {
    std::filesystem::create_directory(at("gone"));
    // The process stays in the directory while it is removed, so asking for the current directory
    // fails with error 2.
    std::filesystem::current_path(at("gone"));
    ASSERT_EQ(::rmdir(at("gone").c_str()), 0);
    auto r = ZELKFileSystem::new_auto_root();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "detect project root failed: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zelk
