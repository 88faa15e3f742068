#pragma once
// Temporary folders for tests. TempDir is a fresh folder under the system's temporary
// folder, removed with everything in it at the end of the test. WorkDir is a TempDir with a
// Files/ folder that is the current directory for the test's duration (the tool reads
// Device\..., Files\... and Ports\... from there); the previous one is restored after.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace crvu::test {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "crvu-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }
    // The full path of a name inside the folder.
    std::string operator/(const std::string& relative) const { return (path_ / relative).string(); }

    // Writes bytes exactly as given (no line-end translation), making folders as needed.
    void write(const std::filesystem::path& relative, const std::string& bytes) const {
        std::filesystem::create_directories((path_ / relative).parent_path());
        std::ofstream(path_ / relative, std::ios::binary) << bytes;
    }

    std::string read(const std::filesystem::path& relative) const {
        std::ifstream in(path_ / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Names in a folder of this one, sorted.
    std::vector<std::string> list(const std::filesystem::path& relative = ".") const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_ / relative))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::filesystem::path path_;
};

class WorkDir : public TempDir {
public:
    WorkDir() : previous_(std::filesystem::current_path()) {
        std::filesystem::create_directory(path() / "Files");
        std::filesystem::current_path(path());
    }
    ~WorkDir() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
    }

private:
    std::filesystem::path previous_;
};

}  // namespace crvu::test
