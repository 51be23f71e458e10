// Collects the process log's lines while it lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

namespace korvante::test {

class LogCapture {
public:
    LogCapture() {
        log::toSink([this](const std::string& line) {
            std::lock_guard lock(mu_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() { log::toSink(nullptr); }

    // The messages without their time stamps and line feeds.
    std::vector<std::string> messages() const {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& line : lines_) {
            const auto space = line.find(' ', line.find(' ') + 1);
            out.push_back(line.substr(space + 1, line.size() - space - 2));
        }
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace korvante::test
