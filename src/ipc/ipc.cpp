/*
 * Frames requests and responses as single compact JSON lines and serves them: Serve starts an
 * accept thread, acceptLoop gives each client a worker thread that reads one line, runs the
 * handler through answer and writes one line back, and Close shuts this down in order. Workers sit
 * in a list under the state's mutex and are joined by reapFinished as new clients arrive, or all
 * at once by Close. Call is the client side, one connection per command.
 */
#include "ipc/ipc.h"

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/strings.h"

namespace korvante::ipc {
namespace {

constexpr std::size_t kReadBufferBytes = 65536;

// Turns a handler's reply into a response: an error reply gives ok false with its text, a value
// gives ok true with the data, which may be absent.
Response answer(const Handler& handler, const Request& request) {
    Response response;
    Reply result = Error("");
    try {
        result = handler(request.Method, request.Params);
    } catch (const std::exception& e) {
        // Commands report failures as values; this only keeps an unexpected fault from ending the service.
        result = Error(std::string("internal error: ") + e.what());
    }
    if (!result) {
        response.Error = result.errorText();
        return response;
    }
    response.OK = true;
    response.Data = std::move(*result);
    return response;
}

}  // namespace

Result<Request> decodeRequest(std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed) return parsed.error();
    Request request;
    auto decoded = json::decodeObject(*parsed, "Request",
                                      {json::field("method", request.Method), json::field("params", request.Params)});
    if (!decoded) return decoded.error();
    // A "params": null stays present (as null), as in the raw text the service received.
    if (parsed->is_object() && !request.Params) {
        for (const auto& [key, value] : parsed->items())
            if (equalsIgnoringAsciiCase(key, "params")) request.Params = value;
    }
    return request;
}

std::string encodeRequest(const Request& request) {
    json::Json out = json::Json::object();
    out["method"] = request.Method;
    if (request.Params) out["params"] = *request.Params;
    return json::compact(out);
}

Result<Response> decodeResponse(std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed) return parsed.error();
    Response response;
    auto decoded = json::decodeObject(
        *parsed, "Response",
        {json::field("ok", response.OK), json::field("error", response.Error), json::field("data", response.Data)});
    if (!decoded) return decoded.error();
    return response;
}

std::string encodeResponse(const Response& response) {
    json::Json out = json::Json::object();
    out["ok"] = response.OK;
    // An empty error text is left out, and data is only sent with ok true, so a failed reply never
    // carries data.
    if (!response.Error.empty()) out["error"] = response.Error;
    if (response.OK && response.Data) out["data"] = *response.Data;
    return json::compact(out);
}

// Connections run on threads of their own; the server owns them and joins each one, reaping finished ones
// as new clients arrive.
struct Server::State {
    // Workers live in a std::list because each thread holds a reference to its Worker and the
    // atomic and mutex cannot move; list elements keep their addresses through insertions,
    // erasures of others and splice.
    struct Worker {
        std::thread thread;
        std::atomic<bool> finished{false};
        // The connection while it still waits for its request line; Close cancels it then.
        std::mutex waitingMu;
        // Set by acceptLoop before the thread starts and cleared by serveConn once the read ends,
        // both under waitingMu, so Close only cancels a connection still blocked on its request.
        platform::ChannelConnection* waiting = nullptr;

        void cancelWaiting() {
            std::lock_guard lock(waitingMu);
            if (waiting) waiting->cancel();
        }
    };

    Handler handler;
    Timings timings;
    std::unique_ptr<platform::ChannelListener> listener;
    std::thread acceptThread;
    std::mutex mu;
    std::list<Worker> workers;
    bool closed = false;

    void acceptLoop();
    void serveConn(Worker& worker, platform::ChannelConnection& connection);
    void reapFinished();
};

void Server::State::serveConn(Worker& worker, platform::ChannelConnection& connection) {
    // The deadline is a point in time, so it bounds reading the request, running the handler and
    // writing the answer together.
    connection.setDeadline(std::chrono::steady_clock::now() + timings.connectionDeadline);
    std::string line;
    auto status = platform::readLine(connection, line, kMaxLineBytes, kReadBufferBytes);
    {
        std::lock_guard lock(worker.waitingMu);
        worker.waiting = nullptr;
    }
    if (!status) return;  // closed early or too slow: no answer

    Response response;
    // A line over kMaxLineBytes and a line that is not a valid request both get "bad request"
    // without reaching the handler.
    if (*status == platform::LineRead::tooLong) {
        response.Error = kBadRequest;
    } else if (auto request = decodeRequest(line); !request) {
        response.Error = kBadRequest;
    } else {
        response = answer(handler, *request);
    }
    // A failed write is ignored; the exchange ends either way.
    [[maybe_unused]] auto written = connection.write(encodeResponse(response) + "\n");
}

void Server::State::reapFinished() {
    std::lock_guard lock(mu);
    for (auto it = workers.begin(); it != workers.end();) {
        // finished is set only after serveConn returned and the connection was destroyed, so this
        // join returns promptly.
        if (it->finished) {
            it->thread.join();
            it = workers.erase(it);
        } else {
            ++it;
        }
    }
}

void Server::State::acceptLoop() {
    while (true) {
        auto accepted = listener->accept();
        if (!accepted) return;
        reapFinished();
        std::lock_guard lock(mu);
        // Checked under mu so that no worker is added once Close has begun; a connection accepted
        // just then is dropped unanswered.
        if (closed) return;
        auto& worker = workers.emplace_back();
        worker.waiting = accepted->get();
        worker.thread = std::thread([this, &worker, connection = std::move(*accepted)]() mutable {
            serveConn(worker, *connection);
            connection.reset();
            worker.finished = true;
        });
    }
}

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { Close(); }

void Server::Close() {
    {
        std::lock_guard lock(state_->mu);
        if (state_->closed) return;
        state_->closed = true;
    }
    // Closing the listener ends a blocked accept, so the accept thread can be joined; only after
    // that is the worker list final.
    state_->listener->close();
    if (state_->acceptThread.joinable()) state_->acceptThread.join();
    {
        std::lock_guard lock(state_->mu);
        // Cancelling ends reads still waiting for a request; workers already running a command go
        // on to finish it.
        for (auto& worker : state_->workers) worker.cancelWaiting();
    }
    // Workers are joined outside the lock: a command in progress may take a while to finish.
    std::list<State::Worker> workers;
    {
        std::lock_guard lock(state_->mu);
        workers.splice(workers.end(), state_->workers);
    }
    for (auto& worker : workers) worker.thread.join();
    state_->listener.reset();
}

Result<std::unique_ptr<Server>> Serve(Handler handler, const std::string& address, Timings timings) {
    auto listener = platform::listenChannel(address);
    if (!listener) return listener.error();
    auto state = std::make_shared<Server::State>();
    state->handler = std::move(handler);
    state->timings = timings;
    state->listener = std::move(*listener);
    // The accept thread gets a raw pointer; the State outlives it because Close, also run by
    // ~Server, joins it first.
    state->acceptThread = std::thread([raw = state.get()] { raw->acceptLoop(); });
    return std::unique_ptr<Server>(new Server(std::move(state)));
}

Result<std::optional<json::Json>> Call(const std::string& method, const std::optional<json::Json>& params,
                                       std::chrono::milliseconds timeout, const std::string& address,
                                       Timings timings) {
    auto dialled = platform::dialChannel(address, timings.connectLimit);
    // Any dial failure, whatever its cause, is reported as "service unavailable".
    if (!dialled) return Error(kServiceUnavailable);
    auto& connection = **dialled;
    // One deadline covers writing the request and waiting for the reply, e.g. a 5 s timeout bounds
    // both together.
    connection.setDeadline(std::chrono::steady_clock::now() + timeout);

    auto written = connection.write(encodeRequest(Request{method, params}) + "\n");
    if (!written) return written.error();
    std::string line;
    auto status = platform::readLine(connection, line, kMaxLineBytes, kReadBufferBytes);
    if (!status) return status.error();
    if (*status == platform::LineRead::tooLong) return Error("response line too long");
    auto response = decodeResponse(line);
    if (!response) return response.error();
    if (!response->OK) return Error(response->Error);
    // A "data": null answer is treated like no data, so the caller sees an absent result either
    // way.
    if (response->Data && response->Data->is_null()) return std::optional<json::Json>{};
    return std::move(response->Data);
}

}  // namespace korvante::ipc
