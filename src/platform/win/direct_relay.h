// The relay through which WinHTTP makes a direct exchange (HttpRequest::connectAddresses, ::socketHook).
//
// WinHTTP opens and connects its sockets itself, so it can neither be told which address to connect to
// while keeping the URL's host name for TLS, nor hand a socket to a hook before it connects. The relay fills
// that gap: it is a one-connection HTTP proxy on 127.0.0.1 that WinHTTP is pointed at as its named proxy.
// The relay connects to the server itself, with its own socket that went through the hook, to the pinned
// addresses; WinHTTP keeps doing everything else, including TLS end to end with the real host name and the
// certificate check against the system store, which the relay cannot see into.
//
// For an https URL WinHTTP asks for a tunnel ("CONNECT host:port"); for an http URL it sends the request
// with the whole URL as its target, which the relay rewrites to the usual path form (and drops the Proxy-*
// headers) before passing it on. The relay only ever connects to the exchange's own host and port: a request
// for anything else is refused. When the relay cannot connect (or the hook fails) it closes WinHTTP's
// connection without an answer, so the exchange fails and never sees a response of the relay's own; the
// exchange then reports the relay's error.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "platform/channel.h"
#include "platform/socket_hook.h"

namespace korvante::platform::win {

class DirectRelay {
public:
    // Starts listening on 127.0.0.1 for the exchange with `host`:`port` (the URL's host and port). The relay
    // connects to `addresses` in order, or to the host's addresses from the system resolver when there are
    // none, and gives up at `deadline`.
    static Result<std::unique_ptr<DirectRelay>> start(std::string host, std::uint16_t port,
                                                      std::vector<std::string> addresses, SocketHook hook,
                                                      Deadline deadline);
    ~DirectRelay();
    DirectRelay(const DirectRelay&) = delete;
    DirectRelay& operator=(const DirectRelay&) = delete;

    // The proxy for WinHttpOpen: "127.0.0.1:PORT".
    const std::wstring& proxy() const { return proxy_; }

    // Stops the relay and waits for it; afterwards failure() is final.
    void finish();
    // Why the relay could not connect WinHTTP to the server, if it could not.
    std::optional<Error> failure();

private:
    DirectRelay() = default;
    void run();
    void fail(Error error);

    std::uintptr_t listener_ = 0;
    std::wstring proxy_;
    std::string host_;
    std::uint16_t port_ = 0;
    std::vector<std::string> addresses_;
    SocketHook hook_;
    Deadline deadline_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::optional<Error> failure_;
    std::thread thread_;
};

}  // namespace korvante::platform::win
