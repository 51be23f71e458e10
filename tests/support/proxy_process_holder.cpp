// Starts a proxy engine with the process runner and then waits until it is killed, so a test can check that
// the engine does not outlive the process that started it.
//
// Usage: proxy_process_holder ENGINE PID_FILE DOCUMENT
// The engine counts as ready when it prints "started". Once it is, its process id goes to PID_FILE and the
// holder prints "holding".
#include <chrono>
#include <iostream>
#include <thread>

#include "common/paths.h"
#include "files.h"
#include "platform/proxy_process.h"

int main(int argc, char** argv) {
    using namespace korvante;
    if (argc != 4) {
        std::cerr << "usage: proxy_process_holder ENGINE PID_FILE DOCUMENT" << std::endl;
        return 2;
    }
    auto runner = platform::makeProxyProcess();
    platform::ProxyLaunch launch;
    launch.executable = pathFromUtf8(argv[1]);
    launch.document = argv[3];
    launch.readyLine = "started";
    if (auto started = runner->run(launch); !started) {
        std::cout << "holder: " << started.errorText() << std::endl;
        return 1;
    }
    test::writeText(pathFromUtf8(argv[2]), std::to_string(runner->processId()));
    std::cout << "holding" << std::endl;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
