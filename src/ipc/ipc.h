// The command channel: one JSON request line and one JSON response line per connection.
// Serve runs the service side (an accept loop and one thread per connection); Call is the client side.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "platform/channel.h"

namespace korvante::ipc {

// The text of the error Call returns when no connection to the service can be made.
inline constexpr const char* kServiceUnavailable = "service unavailable";
inline constexpr const char* kBadRequest = "bad request";

// Longest request or response line accepted, line feed included. Anything longer is refused with
// "bad request" so that no client can make the service buffer without bound.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// Limits of the channel; tests shorten them.
struct Timings {
    std::chrono::milliseconds connectionDeadline{120000};
    std::chrono::milliseconds connectLimit{3000};
};

struct Request {
    std::string Method;
    std::optional<json::Json> Params;  // absent when the request carried no "params"
};

struct Response {
    bool OK = false;
    std::string Error;
    std::optional<json::Json> Data;
};

// What a command answers: its result (absent when the command has none) or an error whose text is sent back.
using Reply = Result<std::optional<json::Json>>;
inline Reply replyWith(json::Json data) { return std::optional<json::Json>(std::move(data)); }
inline Reply replyWithoutData() { return std::optional<json::Json>(); }

using Handler = std::function<Reply(const std::string& method, const std::optional<json::Json>& params)>;

// Framing of the two records, exposed for tests and tools.
Result<Request> decodeRequest(std::string_view line);
std::string encodeRequest(const Request& request);
Result<Response> decodeResponse(std::string_view line);
std::string encodeResponse(const Response& response);

class Server {
public:
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Stops accepting, ends connections that are still waiting for their request, and waits for the
    // commands in progress to finish. Safe to call more than once.
    void Close();

private:
    friend Result<std::unique_ptr<Server>> Serve(Handler, const std::string&, Timings);
    struct State;
    explicit Server(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// Creates the channel at `address` and serves it on background threads until Close.
Result<std::unique_ptr<Server>> Serve(Handler handler, const std::string& address = platform::defaultChannelAddress(),
                                      Timings timings = {});

// Sends one command and waits at most `timeout` for the answer. Returns the response's data (absent when the
// service sent none), or an error: "service unavailable" when no connection could be made, the service's
// error text exactly, or the transport's error.
Result<std::optional<json::Json>> Call(const std::string& method, const std::optional<json::Json>& params,
                                       std::chrono::milliseconds timeout,
                                       const std::string& address = platform::defaultChannelAddress(),
                                       Timings timings = {});

}  // namespace korvante::ipc
