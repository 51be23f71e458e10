// korvctl: sends one command to the running service and prints the answer. For the demo, the tests and
// people debugging; it is not the product's own command line.
//
//   korvctl [--channel ADDRESS] [--timeout SECONDS] METHOD [PARAMS_JSON]
//
// Prints the result's JSON (nothing for a command without a result) and exits 0, or prints
// "error: TEXT" to standard error and exits 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/json.h"
#include "ipc/ipc.h"

using namespace korvante;

int main(int argc, char** argv) {
    std::string address = platform::defaultChannelAddress();
    double timeoutSeconds = 60;
    int arg = 1;
    for (; arg + 1 < argc; arg += 2) {
        const std::string option = argv[arg];
        if (option == "--channel") address = argv[arg + 1];
        else if (option == "--timeout") timeoutSeconds = std::atof(argv[arg + 1]);
        else break;
    }
    if (arg >= argc) {
        std::fprintf(stderr, "usage: korvctl [--channel ADDRESS] [--timeout SECONDS] METHOD [PARAMS_JSON]\n");
        return 2;
    }
    const std::string method = argv[arg];
    std::optional<json::Json> params;
    if (arg + 1 < argc) {
        auto parsed = json::parse(argv[arg + 1]);
        if (!parsed) {
            std::fprintf(stderr, "error: params: %s\n", parsed.errorText().c_str());
            return 2;
        }
        params = std::move(*parsed);
    }
    const auto timeout = std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000));
    auto answer = ipc::Call(method, params, timeout, address);
    if (!answer) {
        std::fprintf(stderr, "error: %s\n", answer.errorText().c_str());
        return 1;
    }
    if (*answer) std::printf("%s\n", json::indented(**answer).c_str());
    return 0;
}
