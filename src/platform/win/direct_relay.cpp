// The one-connection relay between WinHTTP and the server of a direct exchange (see direct_relay.h).
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win/direct_relay.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <system_error>

#include "common/strings.h"
#include "common/url.h"
#include "platform/win/winsock.h"

namespace korvante::platform::win {
namespace {

using Clock = std::chrono::steady_clock;

// Longest request head accepted from WinHTTP.
constexpr std::size_t kHeadLimit = 65536;

// ready: the socket can be used; expired: the deadline passed; stopped: the stop flag was set;
// failed: select failed or reported the socket in its error set.
enum class Wait { ready, expired, stopped, failed };

// Waits until `socket` can be read (or written), in slices of 50 ms so that a stop is noticed soon.
Wait waitFor(SOCKET socket, bool writing, Deadline deadline, const std::atomic<bool>& stop) {
    while (true) {
        if (stop) return Wait::stopped;
        // duration_cast truncates, so less than 1 ms left already counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Wait::expired;
        // Slices of at most 50 ms put the timeval in microseconds only; 30 ms left gives {0,
        // 30000}.
        const long slice = static_cast<long>(std::min<long long>(left, 50));
        fd_set ready;
        fd_set failed;
        FD_ZERO(&ready);
        FD_ZERO(&failed);
        FD_SET(socket, &ready);
        FD_SET(socket, &failed);
        timeval timeout{0, slice * 1000};
        // On Winsock a non-blocking connect that fails is reported in the exception set, so
        // `failed` catches a refused connect while the code waits for writability.
        const int count = ::select(0, writing ? nullptr : &ready, writing ? &ready : nullptr, &failed, &timeout);
        if (count == SOCKET_ERROR) return Wait::failed;
        // The error set is checked first, so a socket that appears in both sets counts as failed.
        if (count > 0) return FD_ISSET(socket, &failed) ? Wait::failed : Wait::ready;
    }
}

// Returns false on a send error, on timeout or on stop; WSAEWOULDBLOCK only means waiting until
// the socket is writable and trying again.
bool sendAll(SOCKET socket, std::string_view bytes, Deadline deadline, const std::atomic<bool>& stop) {
    while (!bytes.empty()) {
        // Each call sends at most 1 MiB (1 << 20), so the length always fits in send()'s int.
        const int sent = ::send(socket, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)), 0);
        if (sent == SOCKET_ERROR) {
            if (::WSAGetLastError() != WSAEWOULDBLOCK || waitFor(socket, true, deadline, stop) != Wait::ready)
                return false;
            continue;
        }
        // send() may take only part of the bytes; the rest stay in the view for the next round.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// True when `authority` ("host:port", or "host" with `defaultPort`) names `host`:`port`.
bool namesServer(std::string_view authority, int defaultPort, const std::string& host, std::uint16_t port) {
    if (authority.empty()) return false;
    // An authority without ':' is a bare host and takes defaultPort. So is a bracketed IPv6
    // literal such as "[::1]", whose colons belong to the address. "example.com" with 80 matches
    // example.com:80 only.
    if (authority.find(':') == std::string_view::npos || (authority.front() == '[' && authority.back() == ']'))
        return equalsIgnoringAsciiCase(authority, host) && defaultPort == port;
    const auto split = url::splitHostPort(authority);
    // "example.com:8080" is split into host and port; both must match, the host compared without
    // regard to ASCII case.
    return split && equalsIgnoringAsciiCase(split->host, host) && split->port == port;
}

// The request head for the server: the target in path form and without the headers meant for a proxy.
// WinHTTP writes the whole URL as the target, or (Wine, for some hosts) already the path with the server in
// the Host header. Empty when the head is not a request for `host`:`port`.
std::string forServer(std::string_view head, const std::string& host, std::uint16_t port) {
    const auto lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    const auto firstSpace = line.find(' ');
    const auto lastSpace = line.rfind(' ');
    // The request line needs at least two spaces, between method, target and version; "GET /"
    // alone gives an empty result.
    if (firstSpace == std::string_view::npos || lastSpace <= firstSpace) return {};
    const std::string_view method = line.substr(0, firstSpace);
    std::string_view target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const std::string_view version = line.substr(lastSpace + 1);

    std::vector<std::string_view> headers;
    std::string_view hostHeader;
    for (std::string_view rest = head.substr(lineEnd + 2); !rest.empty();) {
        const auto end = rest.find("\r\n");
        const std::string_view header = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
        // Proxy-Authorization and the other Proxy-* headers are meant for the relay, so they are
        // not sent to the server.
        if (startsWithIgnoringAsciiCase(header, "proxy-")) continue;
        // The Host value is kept for the path-form check below; the header itself is still
        // forwarded.
        if (startsWithIgnoringAsciiCase(header, "host:")) hostHeader = trimAsciiSpace(header.substr(5));
        headers.push_back(header);
    }

    std::string path;
    constexpr std::string_view scheme = "http://";
    if (startsWithIgnoringAsciiCase(target, scheme)) {
        target.remove_prefix(scheme.size());
        const auto pathStart = target.find_first_of("/?");
        const std::string_view authority = target.substr(0, pathStart);
        if (authority.empty() || !namesServer(authority, 80, host, port)) return {};
        path = pathStart == std::string_view::npos ? std::string("/") : std::string(target.substr(pathStart));
        if (path.front() == '?') path.insert(path.begin(), '/');
    } else if (startsWith(target, "/")) {
        // A path-form target is accepted only when the Host header names the server.
        if (hostHeader.empty() || !namesServer(hostHeader, 80, host, port)) return {};
        path = std::string(target);
    } else {
        return {};
    }

    // The result ends after the last header line, without the blank line; run() appends it.
    std::string out = std::string(method) + " " + path + " " + std::string(version) + "\r\n";
    for (const auto& header : headers) out.append(header).append("\r\n");
    return out;
}

}  // namespace

Result<std::unique_ptr<DirectRelay>> DirectRelay::start(std::string host, std::uint16_t port,
                                                         std::vector<std::string> addresses, SocketHook hook,
                                                         Deadline deadline) {
    startWinsock();
    SocketHandle listener(openSocket(SOCK_STREAM, IPPROTO_TCP));
    if (!listener) return socketError("relay: socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    u_long nonBlocking = 1;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::ioctlsocket(listener.get(), FIONBIO, &nonBlocking) != 0)
        return socketError("relay: listen tcp 127.0.0.1:0");

    std::unique_ptr<DirectRelay> relay(new DirectRelay());
    relay->proxy_ = L"127.0.0.1:" + std::to_wstring(ntohs(address.sin_port));
    relay->host_ = std::move(host);
    relay->port_ = port;
    relay->addresses_ = std::move(addresses);
    relay->hook_ = std::move(hook);
    relay->deadline_ = deadline;
    relay->listener_ = static_cast<std::uintptr_t>(listener.get());
    try {
        // The thread gets a raw pointer; this works because the destructor joins the thread before
        // the relay is freed.
        relay->thread_ = std::thread([raw = relay.get()] { raw->run(); });
    } catch (const std::system_error&) {
        // If starting the thread throws, `listener` still owns the socket and closes it on return.
        return Error("relay: cannot start a thread");
    }
    (void)listener.release();  // run() owns it now
    return relay;
}

DirectRelay::~DirectRelay() { finish(); }

// Sets stop_ and joins. The waits in run() check stop_ at least every 50 ms, so the join returns
// soon unless run() is inside a blocking call such as getaddrinfo.
void DirectRelay::finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

// Returns a copy taken under the lock, so it can be called while run() is still going.
std::optional<Error> DirectRelay::failure() {
    std::lock_guard lock(mu_);
    return failure_;
}

void DirectRelay::fail(Error error) {
    std::lock_guard lock(mu_);
    // Only the first failure is kept; later ones are dropped.
    if (!failure_) failure_ = std::move(error);
}

// Accepts the single connection from WinHTTP and reads its request head. It checks that the head
// names host_:port_, connects to the server through the hook, and then copies bytes both ways. It
// ends on stop, on the deadline, or when a side closes, and records an error with fail() where it
// stops early.
void DirectRelay::run() {
    const std::string target = host_ + ":" + std::to_string(port_);
    SocketHandle client;
    {
        // One connection only: the listener closes once WinHTTP is connected.
        SocketHandle listener(static_cast<SOCKET>(listener_));
        // A non-blocking accept() can fail with WSAEWOULDBLOCK after readiness was reported; that
        // case waits again.
        while (!client) {
            const Wait waited = waitFor(listener.get(), false, deadline_, stop_);
            if (waited == Wait::stopped) return;
            if (waited != Wait::ready) return fail(Error("relay: no connection from WinHTTP"));
            client = SocketHandle(::accept(listener.get(), nullptr, nullptr));
            if (!client && ::WSAGetLastError() != WSAEWOULDBLOCK) return fail(socketError("relay: accept"));
        }
    }
    u_long nonBlocking = 1;
    ::ioctlsocket(client.get(), FIONBIO, &nonBlocking);

    // The request head: a tunnel request for https, the request itself for http.
    std::string received;
    char buffer[16384];
    std::size_t headEnd = std::string::npos;
    // The limit is checked before each read, so the buffer can reach kHeadLimit plus one
    // 16384-byte read before the head is refused.
    while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
        if (received.size() > kHeadLimit) return fail(Error("relay: the request head is too long"));
        const Wait waited = waitFor(client.get(), false, deadline_, stop_);
        if (waited == Wait::stopped) return;
        if (waited != Wait::ready) return fail(Error("relay: no request from WinHTTP"));
        const int got = ::recv(client.get(), buffer, sizeof buffer, 0);
        if (got == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) continue;
        // recv() returning 0 means WinHTTP closed the connection before the head was complete.
        if (got <= 0) return fail(Error("relay: WinHTTP closed the connection"));
        received.append(buffer, static_cast<std::size_t>(got));
    }
    // `head` keeps the first CRLF of the blank line, so its last header line ends in CRLF. `rest`
    // is whatever followed the blank line, such as the start of a body or of a TLS handshake, and
    // is forwarded as is.
    const std::string_view head = std::string_view(received).substr(0, headEnd + 2);
    const std::string_view rest = std::string_view(received).substr(headEnd + 4);

    const bool tunnel = startsWith(head, "CONNECT ");
    std::string forward;
    if (tunnel) {
        const std::string_view line = head.substr(0, head.find("\r\n"));
        // The authority runs from just after "CONNECT " to the next space; "CONNECT
        // example.com:443 HTTP/1.1" gives "example.com:443", and a bare host takes port 443.
        const auto space = line.find(' ', 8);
        if (space == std::string_view::npos || !namesServer(line.substr(8, space - 8), 443, host_, port_))
            return fail(Error("relay: refused a tunnel to another server than " + target));
    } else {
        forward = forServer(head, host_, port_);
        if (forward.empty()) return fail(Error("relay: refused a request for another server than " + target));
        // Adds the blank line that forServer leaves off.
        forward += "\r\n";
    }

    // Connect to the server through the hook.
    std::vector<std::string> addresses = addresses_;
    // Resolution runs only when no addresses were given, and only IPv4 results are used.
    if (addresses.empty()) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host_.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
            return fail(Error("relay: the server's name could not be resolved"));
        for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
            char text[INET_ADDRSTRLEN] = {};
            const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            if (::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) != nullptr) addresses.emplace_back(text);
        }
        ::freeaddrinfo(found);
    }
    SocketHandle server;
    // Holds the most recent dial error, which becomes the failure if no address connects.
    Error last("relay: the server has no address");
    for (const auto& address : addresses) {
        const std::string dialed = "dial tcp " + address + ":" + std::to_string(port_);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port_);
        if (::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) {
            last = Error(dialed + ": not an IPv4 address");
            continue;
        }
        SocketHandle candidate(openSocket(SOCK_STREAM, IPPROTO_TCP));
        if (!candidate) {
            last = socketError(dialed);
            continue;
        }
        if (hook_) {
            // The hook fails every attempt alike, so its error ends the exchange.
            auto hooked = hook_(static_cast<NativeSocket>(candidate.get()));
            // Any hook error ends run() at once.
            if (!hooked) return fail(hooked.error());
        }
        ::ioctlsocket(candidate.get(), FIONBIO, &nonBlocking);
        if (::connect(candidate.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == SOCKET_ERROR) {
            const int code = ::WSAGetLastError();
            if (code != WSAEWOULDBLOCK) {
                last = socketError(dialed, code);
                continue;
            }
            // WSAEWOULDBLOCK means the connect is in progress; writability, or the error set,
            // shows its outcome, and SO_ERROR gives the code.
            const Wait waited = waitFor(candidate.get(), true, deadline_, stop_);
            if (waited == Wait::stopped) return;
            int error = 0;
            int size = sizeof error;
            ::getsockopt(candidate.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
            if (waited == Wait::expired) {
                last = Error(dialed + ": i/o timeout");
                // The deadline is shared, so after a timeout no later address is tried.
                break;
            }
            if (waited != Wait::ready || error != 0) {
                // When select() reports failure but SO_ERROR is 0, the attempt is recorded as
                // refused.
                last = socketError(dialed, error != 0 ? error : WSAECONNREFUSED);
                continue;
            }
        }
        // Reached both after an immediate connect and after a pending one that succeeded.
        server = std::move(candidate);
        break;
    }
    if (!server) return fail(last);

    // A tunnel first tells WinHTTP the connection is established and sends nothing to the server
    // yet (`forward` is empty). A plain request sends nothing to WinHTTP and sends the rewritten
    // head to the server.
    const std::string_view opening = tunnel ? std::string_view("HTTP/1.1 200 Connection established\r\n\r\n") : "";
    if (!sendAll(client.get(), opening, deadline_, stop_) || !sendAll(server.get(), forward, deadline_, stop_) ||
        !sendAll(server.get(), rest, deadline_, stop_))
        return;

    // Carry bytes both ways until either side closes; the other side then gets everything that came before.
    while (!stop_ && Clock::now() < deadline_) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(client.get(), &readable);
        FD_SET(server.get(), &readable);
        timeval timeout{0, 50000};
        const int count = ::select(0, &readable, nullptr, nullptr, &timeout);
        if (count == SOCKET_ERROR) return;
        // Each round checks both directions, WinHTTP to server first; a chunk is sent in full
        // before the other side is read.
        for (const auto& [from, to] : {std::pair{client.get(), server.get()}, std::pair{server.get(), client.get()}}) {
            if (!FD_ISSET(from, &readable)) continue;
            const int got = ::recv(from, buffer, sizeof buffer, 0);
            if (got == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) continue;
            // A close (0) or an error on either side ends run(); both sockets close as their
            // SocketHandles go out of scope.
            if (got <= 0) return;
            if (!sendAll(to, std::string_view(buffer, static_cast<std::size_t>(got)), deadline_, stop_)) return;
        }
    }
}

}  // namespace korvante::platform::win
