// A fresh directory for one test, removed with everything in it at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>

namespace korvante::test {

class TempDir {
public:
    TempDir() {
        static std::atomic<unsigned> counter{0};
        std::random_device random;
        // The counter keeps names distinct within one process even if the random value repeats,
        // giving for example "korvante-test-123-0" and "korvante-test-123-1".
        const auto name = "korvante-test-" + std::to_string(random()) + "-" + std::to_string(counter++);
        path_ = std::filesystem::temp_directory_path() / name;
        // This overload throws when the directory cannot be made.
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form keeps the destructor from throwing. Anything it cannot remove is
        // left behind.
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // This only builds the path and creates nothing on disk.
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace korvante::test
