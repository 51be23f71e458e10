// The proxy engine as a child process on Linux.
//
// Lifetime: the child asks the kernel for SIGKILL when its parent goes (PR_SET_PDEATHSIG). The kernel sends it
// when the *thread* that forked the child ends, not only the process, so the fork happens on a thread of
// this runner that lives exactly as long as the child is supervised: the thread that also drains the output
// and feeds standard input, and that is joined only after the child has been collected. The child runs in a
// process group of its own, so stopping it also ends whatever it started.
//
// Standard input and output: the document goes through a pipe that is closed once it is written; standard
// output and standard error share one pipe that is read continuously, so the engine never blocks on a full
// pipe. The supervising thread writes the document without blocking, so an engine that never reads it cannot
// hang the caller.
#include "platform/proxy_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "common/paths.h"
#include "platform/engine_output.h"

namespace korvante::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kStopGrace = 3s;             // from SIGTERM to SIGKILL
constexpr auto kOutputGrace = 500ms;        // for the last output after the child is gone
constexpr auto kExitPoll = 20ms;
constexpr std::size_t kReadChunk = 64 * 1024;

std::string errnoText(int code) { return std::strerror(code); }

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

Result<Pipe> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error("pipe: " + errnoText(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void writeByte(int fd) {
    const char byte = 1;
    while (::write(fd, &byte, 1) < 0 && errno == EINTR) {}
}

// Everything the child needs, prepared before the fork: between fork and exec the child may only make
// async-signal-safe calls, so it allocates nothing.
struct ChildPlan {
    std::string path;
    std::string directory;
    std::vector<std::string> arguments;  // with the program name first
    std::vector<char*> argv;
    pid_t parent = 0;
    int input = -1;   // read end of the document pipe
    int output = -1;  // write end of the output pipe
    int report = -1;  // write end of the pipe that carries an errno when exec fails; closed by exec
};

// Moves `fd` to a number of at least `lowest`, keeping it closed on exec.
int lift(int fd, int lowest) { return ::fcntl(fd, F_DUPFD_CLOEXEC, lowest); }

[[noreturn]] void runChild(const ChildPlan& plan) {
    int report = plan.report;
    auto fail = [&report](int code) {
        while (::write(report, &code, sizeof code) < 0 && errno == EINTR) {}
        ::_exit(127);
    };

    // Die with the supervising thread, and close the race with a parent that ended before this call.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != plan.parent) ::_exit(127);
    if (::setpgid(0, 0) != 0) fail(errno);

    // Signal state: handlers are reset by exec, ignored signals and the mask are not. The service blocks its
    // termination signals and the supervising thread blocks everything; the engine must start clean.
    struct sigaction action{};
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        struct sigaction current{};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
            action.sa_handler = SIG_DFL;
            ::sigaction(signal, &action, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // Standard streams. The pipe ends are first moved above 2, since any of them may itself be 0, 1 or 2
    // when the service runs with a standard stream closed.
    const int input = lift(plan.input, 3);
    const int output = lift(plan.output, 3);
    const int lifted = lift(report, 3);
    if (input < 0 || output < 0 || lifted < 0) fail(errno);
    report = lifted;
    if (::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0) fail(errno);
    if (report != 3) {
        if (::dup3(report, 3, O_CLOEXEC) < 0) fail(errno);
        report = 3;
    }
    // Nothing else the service holds may leak into the engine.
    if (::close_range(4, ~0U, 0) != 0) {
        rlimit limit{};
        const long top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                             ? static_cast<long>(limit.rlim_cur)
                             : 65536;
        for (long fd = 4; fd < top; ++fd) ::close(static_cast<int>(fd));
    }

    if (!plan.directory.empty()) (void)::chdir(plan.directory.c_str());
    ::execv(plan.path.c_str(), plan.argv.data());
    fail(errno);
    ::_exit(127);
}

std::string describeStatus(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "terminated by signal " + std::to_string(WTERMSIG(status));
    return "exit status unknown";
}

// One started engine: its process, the supervising thread and what the engine printed.
class Instance {
public:
    explicit Instance(const ProxyLaunch& launch) : output(launch.readyLine), document_(launch.document) {}
    ~Instance() { finish(); }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    Result<void> start(const ProxyLaunch& launch) {
        auto wake = makePipe();
        if (!wake) return wake.error();
        auto input = makePipe();
        if (!input) return input.error();
        auto output = makePipe();
        if (!output) return output.error();
        auto report = makePipe();
        if (!report) return report.error();
        wakeRead_ = std::move(wake->read);
        wakeWrite_ = std::move(wake->write);
        input_ = std::move(input->write);
        output_ = std::move(output->read);

        plan_.path = pathText(launch.executable);
        plan_.directory = pathText(launch.executable.parent_path());
        plan_.arguments.push_back(plan_.path);
        plan_.arguments.insert(plan_.arguments.end(), launch.arguments.begin(), launch.arguments.end());
        for (auto& argument : plan_.arguments) plan_.argv.push_back(argument.data());
        plan_.argv.push_back(nullptr);
        plan_.parent = ::getpid();
        plan_.input = input->read.get();
        plan_.output = output->write.get();
        plan_.report = report->write.get();

        // The child's ends stay open until the fork has happened; the thread closes them after it.
        childInput_ = std::move(input->read);
        childOutput_ = std::move(output->write);
        reportRead_ = std::move(report->read);
        reportWrite_ = std::move(report->write);

        std::promise<Result<void>> started;
        auto startedResult = started.get_future();
        thread_ = std::thread([this, promise = std::move(started)]() mutable { supervise(promise); });
        auto result = startedResult.get();
        if (!result) {
            thread_.join();
            return Error("start proxy engine " + plan_.path + ": " + result.errorText());
        }
        return {};
    }

    pid_t pid() const { return pid_; }

    // Whether the process has ended, without collecting it: while it is not collected its process id, and so
    // its process group id, cannot be reused, which keeps the signals below on target.
    bool exited() {
        if (reaped_) return true;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
        return info.si_pid != 0;
    }

    // Asks the process group to end, gives it `kStopGrace`, then kills it and collects everything.
    void terminate() {
        if (pid_ <= 0 || reaped_) return finish();
        signalAll(SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
        while (!exited() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kExitPoll);
        finish();
    }

    // Kills what is left of the process group, collects the process, lets the last output arrive and ends
    // the supervising thread. Idempotent.
    void finish() {
        if (pid_ > 0 && !reaped_) {
            signalAll(SIGKILL);
            int status = 0;
            pid_t done = 0;
            do done = ::waitpid(pid_, &status, 0);
            while (done < 0 && errno == EINTR);
            status_ = done == pid_ ? describeStatus(status) : "exit status unknown";
            reaped_ = true;
        }
        if (thread_.joinable()) {
            output.waitUntilClosed(kOutputGrace);
            writeByte(wakeWrite_.get());
            thread_.join();
        }
    }

    const std::string& exitDescription() const { return status_; }

    EngineOutput output;

private:
    // The whole process group, and the process itself in case the group could not be formed. Only called
    // before the process is collected, so its id still names it.
    void signalAll(int signal) {
        ::killpg(pid_, signal);
        ::kill(pid_, signal);
    }

    // The supervising thread: forks the child, then feeds its standard input and drains its output until
    // it is told to end. It blocks every signal, so no signal handler of the service runs here, and a write
    // to a pipe whose reader is gone fails with EPIPE instead of killing the service.
    void supervise(std::promise<Result<void>>& started) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);

        const pid_t pid = ::fork();
        if (pid == 0) runChild(plan_);
        const int forkError = errno;
        childInput_.reset();
        childOutput_.reset();
        reportWrite_.reset();
        if (pid < 0) {
            started.set_value(Error("fork: " + errnoText(forkError)));
            return;
        }
        // The report pipe closes on a successful exec, or carries the errno of the failed step.
        int code = 0;
        ssize_t got = 0;
        do got = ::read(reportRead_.get(), &code, sizeof code);
        while (got < 0 && errno == EINTR);
        reportRead_.reset();
        if (got > 0) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            started.set_value(Error(errnoText(code)));
            return;
        }
        pid_ = pid;
        started.set_value(success());
        pump();
    }

    void pump() {
        ::fcntl(input_.get(), F_SETFL, ::fcntl(input_.get(), F_GETFL) | O_NONBLOCK);
        std::size_t written = 0;
        if (document_.empty()) input_.reset();
        std::vector<char> buffer(kReadChunk);
        for (;;) {
            pollfd fds[3];
            nfds_t count = 0;
            fds[count++] = {wakeRead_.get(), POLLIN, 0};
            const int outputAt = output_.valid() ? static_cast<int>(count) : -1;
            if (output_.valid()) fds[count++] = {output_.get(), POLLIN, 0};
            const int inputAt = input_.valid() ? static_cast<int>(count) : -1;
            if (input_.valid()) fds[count++] = {input_.get(), POLLOUT, 0};
            if (::poll(fds, count, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents != 0) return;
            if (outputAt >= 0 && fds[outputAt].revents != 0) {
                const ssize_t got = ::read(output_.get(), buffer.data(), buffer.size());
                if (got > 0) {
                    output.append(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
                } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                    output.close();
                    output_.reset();
                }
            }
            if (inputAt >= 0 && fds[inputAt].revents != 0) {
                const ssize_t put = ::write(input_.get(), document_.data() + written, document_.size() - written);
                if (put > 0) written += static_cast<std::size_t>(put);
                const bool broken = put < 0 && errno != EINTR && errno != EAGAIN;
                if (broken || written == document_.size()) {
                    // Standard input ends here; the document is not kept longer than needed.
                    input_.reset();
                    std::string().swap(document_);
                }
            }
        }
    }

    std::string document_;
    ChildPlan plan_;
    pid_t pid_ = 0;
    bool reaped_ = false;
    std::string status_;
    Fd wakeRead_, wakeWrite_;
    Fd input_, output_;
    Fd childInput_, childOutput_;
    Fd reportRead_, reportWrite_;
    std::thread thread_;
};


}  // namespace

std::unique_ptr<ProxyProcess> makeProxyProcess() { return std::make_unique<SingleEngineProcess<Instance>>(); }

}  // namespace korvante::platform
