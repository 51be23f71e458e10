// A channel address of its own for each test, so tests can run side by side.
#pragma once

#include <atomic>
#include <filesystem>
#include <random>
#include <string>

namespace korvante::test {

inline std::string uniqueChannelAddress() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    const auto name = "korvante-test-" + std::to_string(random()) + "-" + std::to_string(counter++);
#ifdef _WIN32
    return "\\\\.\\pipe\\" + name;
#else
    return (std::filesystem::temp_directory_path() / (name + ".sock")).string();
#endif
}

}  // namespace korvante::test
