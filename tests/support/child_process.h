// Child processes for the native integration tests (POSIX only; never included by Windows builds). A child
// reads its standard input from a file and writes its output to files, so nothing can block on a pipe; its
// owner stops and reaps it.
#pragma once

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files.h"

extern char** environ;

namespace korvante::test {

struct ProcessOptions {
    std::vector<std::string> argv;             // argv[0] is looked up on PATH
    std::filesystem::path stdinPath;           // empty: /dev/null
    std::filesystem::path stdoutPath;          // empty: /dev/null
    std::filesystem::path stderrPath;          // empty: /dev/null
    std::vector<std::string> extraEnvironment;  // "NAME=value", added to (or replacing in) this process's
};

class ChildProcess {
public:
    explicit ChildProcess(ProcessOptions options) {
        auto environment = mergedEnvironment(options.extraEnvironment);
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (auto& arg : options.argv) argv.push_back(arg.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const auto orNull = [](const std::filesystem::path& path) {
            return path.empty() ? std::string("/dev/null") : path.string();
        };
        const auto in = orNull(options.stdinPath), out = orNull(options.stdoutPath), err = orNull(options.stderrPath);
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int failed = argv.size() > 1 ? ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data())
                                           : EINVAL;
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) {
            pid_ = -1;
            error_ = "cannot start " + (options.argv.empty() ? std::string("nothing") : options.argv[0]) + ": " +
                     std::to_string(failed);
        }
    }
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }

    // The exit code once the child has ended (128 + the signal number when a signal ended it), or nothing
    // when it still runs after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!reap()) {
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return exitCode_;
    }

    bool running() { return started() && !reap(); }

    // SIGTERM, then SIGKILL when the child has not ended within five seconds. Always reaps it.
    void stop() {
        if (!running()) return;
        ::kill(pid_, SIGTERM);
        if (wait(std::chrono::seconds(5))) return;
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(30));
    }

private:
    static std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
        std::vector<std::string> merged;
        const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string text(*entry);
            bool replaced = false;
            for (const auto& e : extra) replaced = replaced || nameOf(e) == nameOf(text);
            if (!replaced) merged.push_back(text);
        }
        merged.insert(merged.end(), extra.begin(), extra.end());
        return merged;
    }

    // True once the child has been reaped.
    bool reap() {
        if (exitCode_) return true;
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    pid_t pid_ = -1;
    std::optional<int> exitCode_;
    std::string error_;
};

struct Completed {
    std::optional<int> exitCode;  // nothing when the process had to be killed after the time limit
    std::string out;
    std::string err;
};

// Runs a command to its end with `input` on its standard input; its output passes through files in `dir`.
inline Completed runWithInput(std::vector<std::string> argv, const std::string& input, const std::filesystem::path& dir,
                              std::chrono::milliseconds timeout, std::vector<std::string> extraEnvironment = {}) {
    static int counter = 0;
    const auto stem = dir / ("run-" + std::to_string(++counter));
    const auto inPath = stem.string() + ".in", outPath = stem.string() + ".out", errPath = stem.string() + ".err";
    writeText(inPath, input);
    Completed result;
    {
        ChildProcess child({std::move(argv), inPath, outPath, errPath, std::move(extraEnvironment)});
        if (!child.started()) {
            result.err = child.error();
            return result;
        }
        result.exitCode = child.wait(timeout);
    }
    result.out = readText(outPath);
    result.err = readText(errPath);
    return result;
}

}  // namespace korvante::test
