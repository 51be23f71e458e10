// The HTTPS client the service uses to reach its cloud: libcurl with OpenSSL on Linux, WinHTTP on Windows.
//
// Every exchange is direct (no proxy from the environment or the system settings), verifies the server's
// certificate and host name, and is bounded as a whole (connection, headers and body) by its time limit.
// Transport failures are returned as text that never contains the request's address, because addresses
// of the device registry carry the subscription key.
//
// Linux only: KORVANTE_CA_FILE in the process environment names a PEM file of CA certificates that the
// client trusts instead of the default bundle (tests and the local demo use it for their own CA). Windows
// always uses the system's certificate store.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/socket_hook.h"

namespace korvante::platform {

// Largest block handed to a body sink.
inline constexpr std::size_t kHttpBlockSize = 65536;

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Sent as given; the client adds only what the protocol needs (Host, Content-Length, Accept).
    std::vector<HttpHeader> headers;
    // The request body, sent as is when present (the caller names its type in `headers`).
    std::optional<std::string> body;
    // Limit of the whole exchange; an exchange without a positive limit is refused.
    std::chrono::milliseconds timeLimit{0};
    // Follow redirects (at most 10, to http or https addresses); otherwise a redirect is the response.
    bool followRedirects = false;

    // Direct exchanges (the network probes that bypass the tunnel) set the two members below; every other
    // exchange leaves them empty. Either of them also makes the exchange use a connection of its own that
    // is closed afterwards.
    //
    // IPv4 addresses to connect to, tried in order, instead of resolving the URL's host name through the
    // system. The host name still names the server in the Host header, for TLS (SNI) and in the
    // certificate check. Not for redirects: use it with `followRedirects` off.
    std::vector<std::string> connectAddresses;
    // Runs on every socket the exchange connects to the server, before it connects; its error fails that
    // connection attempt and becomes the exchange's error. Windows: WinHTTP does not expose its sockets, so
    // such an exchange goes through a relay inside this process (see win/http.cpp).
    SocketHook socketHook;
};

struct HttpResponse {
    int status = 0;
    std::string body;
};

// What a body sink wants after a block: more of the body, or the end of the exchange now (not an error).
enum class HttpFlow { more, stop };

// Called once when the final response's headers have arrived, with its status and the length it announces
// (-1 when it announces none). An error ends the exchange and becomes its result.
using HttpResponseStart = std::function<Result<void>(int status, std::int64_t announcedLength)>;

// Called for every piece of the body, in order, each of 1 to kHttpBlockSize bytes. An error ends the
// exchange and becomes its result.
using HttpBodySink = std::function<Result<HttpFlow>(std::string_view block)>;

// Sets up the client's libraries (libcurl and OpenSSL) if that has not happened yet; every exchange does it
// on its own. An object whose destructor waits for exchanges on other threads (a process-wide task group)
// calls it before the object is made, so that the libraries' exit handlers run after that destructor.
void httpInitialize();

// Performs one exchange and streams the response body into `sink`. `start` always runs before the first
// block; for a response without a body it still runs once. Succeeds when the body ended or the sink asked
// to stop.
Result<void> httpStream(const HttpRequest& request, const HttpResponseStart& start, const HttpBodySink& sink);

// Performs one exchange and keeps at most `bodyLimit` bytes of the body; anything beyond is not read.
Result<HttpResponse> httpFetch(const HttpRequest& request, std::size_t bodyLimit);

// Removes `url` and its path (with the query) from a transport error text, so that no part of an address
// that may carry a secret reaches an error or a log. Both implementations pass their texts through it.
std::string withoutAddress(std::string text, std::string_view url);

}  // namespace korvante::platform
