// The direct client's own DNS resolver: IPv4 (A) lookups over UDP to a fixed list of servers, on sockets that
// go through the same hook as the client's connections (so the queries bypass the tunnel too). The messages
// are built and read here; platform/direct_net.h moves the datagrams.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/channel.h"
#include "platform/socket_hook.h"

namespace korvante::core::dns {

struct Server {
    std::string address;  // an IPv4 address
    std::uint16_t port = 53;
};

// Response codes the resolver tells apart.
inline constexpr int kNoError = 0;
inline constexpr int kNameError = 3;  // the name does not exist

// The query name for `host`: without a final ".", in ASCII (IDNA for names outside ASCII), every label of
// 1 to 63 letters, digits, "-" or "_", at most 253 characters in all.
Result<std::string> queryName(std::string_view host);

// A query with recursion desired for the A records of `name` (a result of queryName).
std::string buildQuery(std::uint16_t id, std::string_view name);

struct Reply {
    int rcode = 0;
    bool truncated = false;
    // The IPv4 addresses of the name, following the CNAME records of the answer, in answer order.
    std::vector<std::string> addresses;
};

// Reads `message` as the reply to the query `id` for `name`. Fails when it is not a well-formed reply to
// that query (another id, not a response, another question, a record running past the end).
Result<Reply> parseReply(std::string_view message, std::uint16_t id, std::string_view name);

struct LookupLimits {
    // How long one query waits for its reply before it is sent again (once) and then given up on.
    std::chrono::milliseconds attemptWait{1000};
};

// The IPv4 addresses of `host` (an IPv4 literal is its own answer). The servers are asked in order, each on
// a UDP socket that went through `hook`: a server that cannot be dialled, does not answer two attempts, or
// answers with a failure (server failure, refused, a truncated reply without addresses) gives way to the
// next; a definite answer (addresses, or that the name or its IPv4 address does not exist) ends the lookup.
// Everything ends at `deadline`. Fails with the last server's error when no server gave a definite answer.
Result<std::vector<std::string>> lookupIPv4(std::string_view host, const std::vector<Server>& servers,
                                            const platform::SocketHook& hook, platform::Deadline deadline,
                                            LookupLimits limits = {});

}  // namespace korvante::core::dns
