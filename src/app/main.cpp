// Process start: the first argument chooses the role.
#include <cstdio>
#include <string_view>

#include "service/service_host.h"

int main(int argc, char** argv) {
    const std::string_view role = argc > 1 ? argv[1] : "";
    if (role == "service") return korvante::service::RunForeground();
    std::fprintf(stderr, "usage: korvante service\n");
    return 2;
}
