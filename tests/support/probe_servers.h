// Local servers for the network probe tests, on 127.0.0.1 and portable (they run under Wine too): an HTTP
// server that answers each connection as scripted (a status, a hang until the server stops, or a close
// without an answer), and a DNS responder that answers A queries from a table or fails as told.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "common/tasks.h"
#include "core/routes.h"
#include "platform/direct_net.h"
#include "platform/net.h"

namespace korvante::test {

// ---- DNS messages ---------------------------------------------------------------------------------------

// The question name of a DNS query ("probe.test"), or empty when the message has none.
inline std::string dnsQuestionName(const std::string& query) {
    std::string name;
    std::size_t at = 12;
    while (at < query.size()) {
        const auto length = static_cast<unsigned char>(query[at]);
        if (length == 0) return name;
        if (length > 63 || at + 1 + length > query.size()) return {};
        if (!name.empty()) name += '.';
        name += asciiLower(query.substr(at + 1, length));
        at += 1 + length;
    }
    return {};
}

// The reply to `query` with response code `rcode` and one A record per address (owner: the question name,
// written as a pointer to the question).
inline std::string dnsReply(const std::string& query, int rcode, const std::vector<std::string>& addresses) {
    auto u16 = [](std::string& out, unsigned value) {
        out.push_back(static_cast<char>((value >> 8) & 0xFF));
        out.push_back(static_cast<char>(value & 0xFF));
    };
    std::size_t questionEnd = 12;
    while (questionEnd < query.size() && query[questionEnd] != '\0')
        questionEnd += 1 + static_cast<unsigned char>(query[questionEnd]);
    questionEnd += 5;  // the final zero, type and class
    if (query.size() < 12 || questionEnd > query.size()) return {};
    std::string out = query.substr(0, 2);
    u16(out, 0x8180 | static_cast<unsigned>(rcode));  // a response, recursion desired and available
    u16(out, 1);
    u16(out, static_cast<unsigned>(addresses.size()));
    u16(out, 0);
    u16(out, 0);
    out += query.substr(12, questionEnd - 12);
    for (const auto& address : addresses) {
        u16(out, 0xC00C);
        u16(out, 1);
        u16(out, 1);
        u16(out, 0);
        u16(out, 60);
        u16(out, 4);
        const std::uint32_t value = core::ipToUint(address).value();
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
    return out;
}

// A DNS server on 127.0.0.1 (a free UDP port).
class DnsResponder {
public:
    enum class Mode { answer, silent, serverFailure, nameError };

    explicit DnsResponder(Mode mode = Mode::answer) : mode_(mode) {
        auto bound = platform::bindLoopbackUdp(0);
        if (!bound) return;
        socket_ = std::move(*bound);
        thread_ = std::thread([this] { serve(); });
    }
    ~DnsResponder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    DnsResponder(const DnsResponder&) = delete;
    DnsResponder& operator=(const DnsResponder&) = delete;

    bool ok() const { return socket_ != nullptr; }
    std::uint16_t port() const { return socket_ ? socket_->port() : 0; }
    // Answers queries for `name` with these addresses (an unknown name gets "no such name").
    void add(const std::string& name, std::vector<std::string> addresses) {
        std::lock_guard lock(mu_);
        names_[name] = std::move(addresses);
    }
    int queries() const { return queries_; }

private:
    void serve() {
        while (!stop_) {
            auto datagram = socket_->receive(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
            if (!datagram) continue;
            ++queries_;
            std::string reply;
            const std::string& query = datagram->bytes;
            switch (mode_) {
                case Mode::silent: continue;
                case Mode::serverFailure: reply = dnsReply(query, 2, {}); break;
                case Mode::nameError: reply = dnsReply(query, 3, {}); break;
                case Mode::answer: {
                    std::lock_guard lock(mu_);
                    const auto found = names_.find(dnsQuestionName(query));
                    reply = found == names_.end() ? dnsReply(query, 3, {}) : dnsReply(query, 0, found->second);
                    break;
                }
            }
            if (!reply.empty()) (void)socket_->sendTo(reply, datagram->fromPort);
        }
    }

    Mode mode_;
    std::unique_ptr<platform::LoopbackUdp> socket_;
    std::mutex mu_;
    std::map<std::string, std::vector<std::string>> names_;
    std::atomic<int> queries_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- HTTP -----------------------------------------------------------------------------------------------

// An HTTP server on 127.0.0.1 (a free TCP port) that answers the n-th connection with the n-th scripted
// reply and every later one with the default reply. It records the request head of every connection.
struct ScriptedReply {
    // Answer with the status, headers and body; hang until the server stops; or close without an answer.
    enum class Action { answer, hang, close };
    Action action = Action::answer;
    int status = 204;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
};

class ScriptedHttpServer {
public:
    using Reply = ScriptedReply;
    using Action = ScriptedReply::Action;

    explicit ScriptedHttpServer(Reply fallback = {}) : fallback_(std::move(fallback)) {
        auto listening = platform::listenLoopbackTcp(0);
        if (!listening) return;
        listener_ = std::move(*listening);
        accepter_ = std::thread([this] { acceptLoop(); });
    }
    ~ScriptedHttpServer() { stop(); }
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    bool ok() const { return listener_ != nullptr; }
    std::uint16_t port() const { return listener_ ? listener_->port() : 0; }
    void script(std::vector<Reply> first) {
        std::lock_guard lock(mu_);
        script_.assign(first.begin(), first.end());
    }
    int connections() const { return connections_; }
    // The request heads received so far, in order of arrival.
    std::vector<std::string> heads() const {
        std::lock_guard lock(mu_);
        return heads_;
    }

    // Ends hanging connections and stops accepting.
    void stop() {
        {
            std::lock_guard lock(mu_);
            if (stopped_) return;
            stopped_ = true;
        }
        released_.notify_all();
        if (listener_) listener_->close();
        if (accepter_.joinable()) accepter_.join();
        handlers_.joinAll();
    }

private:
    void acceptLoop() {
        while (true) {
            auto accepted = listener_->accept();
            if (!accepted) return;
            Reply reply;
            {
                std::lock_guard lock(mu_);
                if (stopped_) return;
                if (!script_.empty()) {
                    reply = script_.front();
                    script_.pop_front();
                } else {
                    reply = fallback_;
                }
            }
            ++connections_;
            std::shared_ptr<platform::ChannelConnection> connection(std::move(*accepted));
            handlers_.spawn([this, connection, reply] { handle(*connection, reply); });
        }
    }

    void handle(platform::ChannelConnection& connection, const Reply& reply) {
        connection.setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            auto got = connection.read(buffer, sizeof buffer);
            if (!got || *got == 0) break;
            head.append(buffer, *got);
        }
        {
            std::lock_guard lock(mu_);
            heads_.push_back(head.substr(0, head.find("\r\n\r\n")));
        }
        if (reply.action == Action::close) return;
        if (reply.action == Action::hang) {
            std::unique_lock lock(mu_);
            released_.wait(lock, [this] { return stopped_; });
            return;
        }
        std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
        for (const auto& header : reply.headers) response += header + "\r\n";
        response += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
        response += reply.body;
        (void)connection.write(response);
    }

    Reply fallback_;
    std::unique_ptr<platform::TcpListener> listener_;
    mutable std::mutex mu_;
    std::condition_variable released_;
    std::deque<Reply> script_;
    std::vector<std::string> heads_;
    std::atomic<int> connections_{0};
    bool stopped_ = false;
    std::thread accepter_;
    TaskGroup handlers_;
};

}  // namespace korvante::test
