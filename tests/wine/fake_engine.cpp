// A stand-in proxy engine for the Windows tests of the process runner.
//
// It reads the document from standard input to its end. A document containing "reject" is refused the way
// Xray refuses one (the message on standard output, exit code 23). Otherwise the document is a JSON object:
//   pidFile: file that gets its process id      argsFile: file that gets its arguments as a JSON array
//   print: lines for standard output            exit: exit code, right after printing
//   flood: bytes of filler output               silent: never listen, never print the ready line
//   ports: ports on 127.0.0.1 to listen on; every HTTP request gets "HTTP/1.1 204 No Content"
//   exitAfterMs: exit with 0 this long after listening; otherwise it runs until it is ended.
// Once it listens it prints "started".
#include <winsock2.h>

#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string readStandardInput() {
    std::string document;
    std::vector<char> buffer(65536);
    DWORD got = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) &&
           got > 0) {
        document.append(buffer.data(), got);
    }
    return document;
}

std::string utf8(const wchar_t* text) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? static_cast<std::size_t>(size - 1) : 0, '\0');
    if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

// The arguments after the program name, split the way every Windows program splits its command line.
nlohmann::json arguments() {
    int count = 0;
    wchar_t** list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    auto out = nlohmann::json::array();
    for (int i = 1; i < count; ++i) out.push_back(utf8(list[i]));
    ::LocalFree(list);
    return out;
}

void answer(SOCKET connection) {
    DWORD timeout = 2000;
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        const int got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    if (!request.empty()) {
        const std::string reply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ::send(connection, reply.data(), static_cast<int>(reply.size()), 0);
    }
    ::closesocket(connection);
}

}  // namespace

int main() {
    const auto text = readStandardInput();
    if (text.find("reject") != std::string::npos) {
        std::cout << "Xray 26.1.13 (Xray, Penetrates Everything.)" << std::endl;
        std::cout << "Failed to start: main: failed to load config files: rejected" << std::endl;
        return 23;
    }
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object()) {
        std::cout << "failed to parse the document (" << text.size() << " bytes)" << std::endl;
        return 2;
    }
    if (doc.contains("pidFile")) std::ofstream(doc["pidFile"].get<std::string>()) << ::GetCurrentProcessId();
    if (doc.contains("argsFile")) std::ofstream(doc["argsFile"].get<std::string>()) << arguments().dump();
    for (const auto& line : doc.value("print", nlohmann::json::array())) std::cout << line.get<std::string>() << std::endl;
    if (doc.contains("exit")) return doc["exit"].get<int>();
    for (auto left = doc.value("flood", 0); left > 0; left -= 65536) {
        std::cout << std::string(left < 65536 ? left - 1 : 65535, 'x') << '\n';
    }
    std::cout.flush();
    if (doc.value("silent", false)) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }

    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    std::vector<SOCKET> listeners;
    for (const auto& port : doc.value("ports", nlohmann::json::array())) {
        SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port.get<std::uint16_t>());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
            std::cout << "Failed to start: failed to listen on " << port.get<int>() << std::endl;
            return 1;
        }
        listeners.push_back(listener);
    }
    std::cout << "started" << std::endl;
    const auto exitAt = doc.contains("exitAfterMs")
                            ? std::chrono::steady_clock::now() + std::chrono::milliseconds(doc["exitAfterMs"].get<int>())
                            : std::chrono::steady_clock::time_point::max();
    for (;;) {
        if (std::chrono::steady_clock::now() >= exitAt) return 0;
        if (listeners.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        fd_set readable;
        FD_ZERO(&readable);
        for (const auto listener : listeners) FD_SET(listener, &readable);
        timeval wait{0, 20000};
        if (::select(0, &readable, nullptr, nullptr, &wait) <= 0) continue;
        for (const auto listener : listeners) {
            if (!FD_ISSET(listener, &readable)) continue;
            const SOCKET connection = ::accept(listener, nullptr, nullptr);
            if (connection != INVALID_SOCKET) answer(connection);
        }
    }
}
