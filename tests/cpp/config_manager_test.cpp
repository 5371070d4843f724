// The configuration map's getters, the environment mapping and the manager's
// loading, layering, failures and sharing, against real files in a temporary
// directory and the real process environment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/config_manager.hpp"
#include "config/source_readers.hpp"

namespace zelk {
namespace {

namespace fs = std::filesystem;

// Each row stores one text and asks the three typed getters about it independently. The text 1 is
// true, 1.0 and 1 at once, while 4.0 is a number for get_f64 and nothing for get_usize, which
// takes whole digits only. Surrounding white space is ignored, including the Unicode spaces in the
// yes row, but white space inside, as in "1 0", makes the text unreadable.
TEST(ZELKConfig, TypedGetters) {
    struct Row {
        // An empty optional in the columns below means that the getter finds no value of its type
        // in the text, although the key exists.
        const char* value;
        std::optional<bool> b;
        std::optional<double> f;
        std::optional<std::uint64_t> u;
    };
    // Needed for the 1e400 row: a number too large for a double is expected as infinity, not as an
    // absent value.
    const double inf = std::numeric_limits<double>::infinity();
    const Row rows[] = {
        {"1", true, 1.0, 1},
        {" TRUE ", true, std::nullopt, std::nullopt},
        {"\u00a0yes\u2003", true, std::nullopt, std::nullopt},
        {"On", true, std::nullopt, std::nullopt},
        {"off", false, std::nullopt, std::nullopt},
        {"0", false, 0.0, 0},
        {"", std::nullopt, std::nullopt, std::nullopt},
        {"+42", std::nullopt, 42.0, 42},
        {"-1", std::nullopt, -1.0, std::nullopt},
        {"4.0", std::nullopt, 4.0, std::nullopt},
        {"18446744073709551615", std::nullopt, 18446744073709551615.0, 18446744073709551615ull},
        {"18446744073709551616", std::nullopt, 18446744073709551616.0, std::nullopt},
        {" 2.5e3 ", std::nullopt, 2500.0, std::nullopt},
        {"1_000", std::nullopt, std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt, std::nullopt},
        {"1e400", std::nullopt, inf, std::nullopt},
        {"-Infinity", std::nullopt, -inf, std::nullopt},
        {".5", std::nullopt, 0.5, std::nullopt},
        {"5.", std::nullopt, 5.0, std::nullopt},
        {"1 0", std::nullopt, std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value);
        ZELKConfig c;
        c.set("k", r.value);
        // The getters that return text must give back the stored string untouched, with the spaces
        // that the typed getters skip.
        EXPECT_EQ(c.get("k"), r.value);
        EXPECT_EQ(c.get_str("k"), r.value);
        EXPECT_EQ(c.get_bool("k"), r.b);
        EXPECT_EQ(c.get_f64("k"), r.f);
        EXPECT_EQ(c.get_usize("k"), r.u);
    }
    // NaN has its own check because it compares unequal to itself, so a row in the table could
    // never match.
    ZELKConfig c;
    c.set("nan", "NaN");
    EXPECT_TRUE(std::isnan(*c.get_f64("nan")));
    EXPECT_EQ(c.get_bool("missing"), std::nullopt);
    EXPECT_EQ(c.get_f64("missing"), std::nullopt);
    EXPECT_EQ(c.get_usize("missing"), std::nullopt);
}

// Keys are plain strings compared byte by byte. The empty key is valid, a second set on a replaces
// its value, and so four calls leave three entries.
TEST(ZELKConfig, MapBehaviour) {
    ZELKConfig c;
    c.set("", "empty key");
    c.set("Log.Level", "x");
    c.set("a", "1");
    c.set("a", "2");
    EXPECT_EQ(c.len(), 3u);
    EXPECT_EQ(c.get(""), "empty key");
    EXPECT_EQ(c.get("a"), "2");
    EXPECT_FALSE(c.contains("log.level")) << "keys are not case-folded";
    EXPECT_FALSE(c.contains(" a")) << "keys are not trimmed";
    auto keys = c.keys();
    auto values = c.values();
    ASSERT_EQ(keys.size(), values.size());
    // keys() and values() must list the entries in the same order, whatever that order is, so that
    // an index into one fits the other.
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(c.get(keys[i]), values[i]);

    // Copies are independent values.
    ZELKConfig copy = c;
    copy.set("a", "3");
    copy.set("b", "4");
    EXPECT_EQ(c.get("a"), "2");
    EXPECT_FALSE(c.contains("b"));
    EXPECT_EQ(copy.get("a"), "3");
}

// The ZELK_ prefix is removed, the rest is lowercased and a double underscore becomes a dot, while
// a single one stays. Pairs of underscores are matched from the left: A___B gives a._b and A____B
// gives a..b. The text splits at the first equals sign, so ZELK_EQ=a=b stores a=b. Entries with
// another prefix, with nothing after the prefix or with a value that is not UTF-8 yield no pair.
TEST(ConfigEnvironment, Mapping) {
    std::vector<std::string> entries = {
        "ZELK_LOG__LEVEL=debug",
        "ZELK_FS__APP_DATA_ROOT=/data",
        "ZELK_LOG_LEVEL=x",
        "ZELK_A___B=1",
        "ZELK_A____B=2",
        "ZELK_=skipped",
        "ZELK=short",
        "zelk_lower=no",
        "OTHER=no",
        "ZELK_SPACES=  debug  ",
        "ZELK_DB_HOST=db",
        "ZELK_EQ=a=b",
        "ZELK_TRAIL__=t",
        "ZELK_BAD=\xff",
        "ZELK_CASE=first",
        "ZELK_case=second",
    };
    // Builds the layout of the process environment: pointers to NAME=value strings, ended by a
    // null pointer. They point into entries, which must therefore not change while envp is in use.
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    // A list and not a map, so the order of the entries counts. Both spellings of case are
    // reported, and the choice between them is left to whoever stores the pairs.
    ConfigPairs expected = {
        {"log.level", "debug"}, {"fs.app_data_root", "/data"}, {"log_level", "x"}, {"a._b", "1"},
        {"a..b", "2"},          {"spaces", "  debug  "},       {"db_host", "db"},  {"eq", "a=b"},
        {"trail.", "t"},        {"case", "first"},             {"case", "second"},
    };
    EXPECT_EQ(environment_pairs(envp.data()), expected);
}

// Gives each test a temporary directory of its own and remembers the variables it sets, since the
// environment belongs to the whole process and would carry over into later tests.
class ConfigManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable
        // array.
        char tmpl[] = "/tmp/zelk-config-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        for (const auto& v : set_vars_) ::unsetenv(v.c_str());
        // The error-code overloads keep a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }
    // Creates missing parent directories, so a name such as config/zel.yaml works. The stream is a
    // temporary that closes at the end of its statement, so the content is on disk before the path
    // is returned.
    std::string write(const std::string& name, const std::string& content) {
        fs::path p = dir_ / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    // Hides the C function of the same name within the fixture, which is why the body calls it
    // with the leading colons. Tests should use this one, because only recorded names are unset in
    // TearDown.
    void setenv(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
        set_vars_.push_back(name);
    }

    fs::path dir_;
    std::vector<std::string> set_vars_;
};

TEST_F(ConfigManagerTest, LaterSourcesOverrideEarlierOnes) {
    ZELKConfigManager m;
    m.add_file_source(write("a.yaml", "x: yaml\ny: yaml\nz: yaml"));
    m.add_file_source(write("b.json", R"({"x": "json", "y": "json"})"));
    m.add_environment_source();
    // Set after the source was added and before the load, which shows that the environment is read
    // at load time.
    setenv("ZELK_X", "env");
    ASSERT_TRUE(m.load());
    auto c = m.config();
    EXPECT_EQ(c.get("x"), "env");
    EXPECT_EQ(c.get("y"), "json");
    EXPECT_EQ(c.get("z"), "yaml");
}

// The extension is matched without regard to case. A file with another extension or none adds
// nothing, and neither does .json, whose only dot starts the name. A document that does not parse
// is passed over too, and the load still succeeds, unlike with the unreadable files in the next
// test.
TEST_F(ConfigManagerTest, ExtensionChoosesTheReader) {
    ZELKConfigManager m;
    m.add_file_source(write("upper.JSON", R"({"j": 1})"));
    m.add_file_source(write("c.Yml", "y: 1"));
    m.add_file_source(write("d.TomL", "t = 1"));
    m.add_file_source(write("e.txt", R"({"txt": 1})"));
    m.add_file_source(write("noext", R"({"none": 1})"));
    m.add_file_source(write(".json", R"({"hidden": 1})"));
    m.add_file_source(write("bad.json", R"({"bad": )"));
    ASSERT_TRUE(m.load());
    auto keys = m.config().keys();
    // Sorted so that the comparison does not depend on the order in which keys() lists them.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"j", "t", "y"}));
}

TEST_F(ConfigManagerTest, UnreadableFilesFailAndKeepThePreviousConfiguration) {
    ZELKConfigManager m;
    m.add_file_source(write("good.json", R"({"k": "v"})"));
    ASSERT_TRUE(m.load());

    struct Bad {
        const char* what;
        std::string path;
        const char* message;
    };
    // The .json ending matters: it makes the manager try to read the directory instead of skipping
    // it for its name.
    fs::create_directories(dir_ / "dir.json");
    std::vector<Bad> bad = {
        {"a directory", (dir_ / "dir.json").string(), "IO error: I/O operation failed: Is a directory (os error 21)"},
        {"not UTF-8", write("latin1.json", "{\"k\": \"caf\xe9\"}"), "IO error: I/O operation failed: stream did not contain valid UTF-8"},
    };
    // Root may read a file whatever its mode is, so this case would not fail as expected there.
    if (::geteuid() != 0) {
        std::string p = write("locked.json", "{}");
        ::chmod(p.c_str(), 0);
        bad.push_back({"permission denied", p, "IO error: I/O operation failed: Permission denied (os error 13)"});
    }
    for (const auto& b : bad) {
        SCOPED_TRACE(b.what);
        // The copy shares its configuration with m, so reading through m below shows whether the
        // failed load changed anything, while the bad source stays out of m.
        ZELKConfigManager failing = m;
        failing.add_file_source(b.path);
        // Stands after the unreadable source, and its key must not appear either: a failed load
        // does not publish part of its sources.
        failing.add_file_source(write("later.json", R"({"later": 1})"));
        auto r = failing.load();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ZELKError::Kind::Io);
        EXPECT_EQ(r.error().display(), b.message);
        auto c = m.config();
        EXPECT_EQ(c.get("k"), "v");
        EXPECT_FALSE(c.contains("later"));
    }
}

// Absence is not an error in three forms: no such file, a missing directory on the way, and a
// symbolic link whose target does not exist.
TEST_F(ConfigManagerTest, MissingFilesAreSkippedAndLoadsStartAfresh) {
    ZELKConfigManager m;
    std::string file = write("a.toml", "x = 1");
    m.add_file_source((dir_ / "missing.json").string());
    m.add_file_source((dir_ / "not-a-dir.json" / "x.json").string());
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling.json");
    m.add_file_source((dir_ / "dangling.json").string());
    m.add_file_source(file);
    ASSERT_TRUE(m.load());
    EXPECT_EQ(m.config().get("x"), "1");

    fs::remove(file);
    // The same sources are read again into a new map, so x does not survive from the first load
    // once its file is gone.
    ASSERT_TRUE(m.load());
    EXPECT_EQ(m.config().len(), 0u) << "keys of a deleted file are dropped";

    ZELKConfigManager none;
    ASSERT_TRUE(none.load());
    EXPECT_EQ(none.config().len(), 0u);
}

// Sources added to a after the copy do not reach b, yet a load through either one replaces the
// configuration that both see. A ZELKConfig obtained from config() is a snapshot and keeps its
// content.
TEST_F(ConfigManagerTest, CopiesShareTheConfigurationButNotTheSources) {
    ZELKConfigManager a;
    ZELKConfigManager b = a;
    a.add_file_source(write("a.json", R"({"k": "1"})"));
    EXPECT_EQ(b.sources().size(), 0u);
    ZELKConfig before = b.config();
    ASSERT_TRUE(a.load());
    EXPECT_EQ(b.config().get("k"), "1");
    EXPECT_FALSE(before.contains("k")) << "a copy taken earlier does not change";
    ASSERT_TRUE(b.load());
    EXPECT_EQ(a.config().len(), 0u) << "a load through b (no sources) empties both";
}

// The two managers share one configuration, and the thread switches it between 2000 keys and none.
// Any other count seen by the reading loop would be a map caught half built.
TEST_F(ConfigManagerTest, ReadersSeeWholeMapsDuringLoads) {
    ZELKConfigManager m;
    std::string big = "{";
    for (int i = 0; i < 2000; ++i) big += (i ? ",\"k" : "\"k") + std::to_string(i) + "\": 1";
    big += "}";
    std::string full = write("big.json", big);
    ZELKConfigManager loader = m;
    loader.add_file_source(full);
    std::atomic<bool> stop{false};
    std::thread t([&] {
        for (int i = 0; i < 50; ++i) {
            (void)loader.load();
            (void)m.load();  // no sources: empty
        }
        stop = true;
    });
    while (!stop) {
        auto n = m.config().len();
        ASSERT_TRUE(n == 0 || n == 2000) << n;
    }
    t.join();
}

// Variable and files meet in one load: x is in the YAML and the JSON file and the later JSON wins,
// while y comes from the environment, which is last. The test calls no load itself, so new_default
// must already have done it.
TEST_F(ConfigManagerTest, DefaultManagerReadsConfigDirectoryThenEnvironment) {
    write("config/zel.yaml", "x: yaml\ny: yaml");
    write("config/zel.json", R"({"x": "json"})");
    setenv("ZELK_Y", "env");
    char* old = ::getcwd(nullptr, 0);
    // Has to come before new_default, which looks for the config directory under the current one.
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    auto m = ZELKConfigManager::new_default();
    auto c = m.config();
    EXPECT_EQ(c.get("x"), "json");
    EXPECT_EQ(c.get("y"), "env");
    ASSERT_EQ(m.sources().size(), 5u);
    // Canonical, because the working directory is reported with symbolic links resolved, and the
    // temporary path may contain one.
    EXPECT_EQ(m.sources()[0].path(), (fs::canonical(dir_) / "config" / "zel.yaml").string());
    EXPECT_EQ(m.sources()[4].kind(), ZELKConfigSource::Kind::Environment);

    // A config file that cannot be read leaves everything empty, the
    // environment's pairs included.
    fs::create_directories(dir_ / "config" / "zel.toml");
    EXPECT_EQ(ZELKConfigManager::new_default().config().len(), 0u);

    // The working directory is process-wide, and the current one is about to be deleted by
    // TearDown.
    ASSERT_EQ(::chdir(old), 0);
    std::free(old);
}

}  // namespace
}  // namespace zelk
