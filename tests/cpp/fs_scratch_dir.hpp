// A fresh directory per test, removed afterwards, and the working directory
// restored for tests that move into it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zelk::testing {

class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // local string. After success the same string names the directory just made.
        std::string tmpl = (std::filesystem::temp_directory_path() / "zelk-fs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        old_cwd_ = std::filesystem::current_path();
    }
    void TearDown() override {
        // Moving back comes before the removal, so that a test which called enter() does not leave
        // the process inside a deleted directory.
        std::filesystem::current_path(old_cwd_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string at(const std::string& rel) const { return (dir_ / rel).string(); }
    void enter() const { std::filesystem::current_path(dir_); }

    static void put(const std::string& path, const std::string& content) {
        // The temporary stream is closed at the end of the statement, so the bytes are in the file
        // when put returns. An existing file is truncated first.
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        // A file that cannot be opened gives an empty string, the same as an empty file.
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Names in the directory, sorted.
    static std::vector<std::string> names(const std::string& dir) {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::filesystem::path dir_;
    std::filesystem::path old_cwd_;
};

}  // namespace zelk::testing
