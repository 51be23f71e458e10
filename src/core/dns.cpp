/*
 * A small UDP DNS client that resolves host names to IPv4 addresses. queryName normalizes and
 * checks a host name, buildQuery writes a one-question A query for it, parseReply matches a reply
 * to that query and follows CNAME chains to collect addresses, and lookupIPv4 ties these together
 * over UDP sockets under a deadline. Reader is a bounds-checked cursor over a reply; its failure
 * flag is sticky, so callers check ok() after a group of reads instead of after each one.
 */
#include "core/dns.h"

#include <algorithm>
#include <cstring>

#include "common/strings.h"
#include "core/routes.h"
#include "platform/crypto.h"
#include "platform/direct_net.h"
#include "store/punycode.h"

namespace korvante::core::dns {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeCname = 5;
constexpr std::uint16_t kClassIn = 1;
constexpr std::size_t kHeaderSize = 12;
// A name on the wire is at most 255 octets; this many compression pointers cannot be needed for one.
constexpr int kMaxPointers = 128;

// Besides letters, digits and "-", the underscore is also accepted; the dot is not, because
// callers split labels first.
bool isLabelCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Writes the value big-endian, which is network byte order.
void putU16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xFF));
}

// Reads a message front to back; every read checks the bounds.
class Reader {
public:
    explicit Reader(std::string_view message) : message_(message) {}

    std::size_t position() const { return position_; }
    bool ok() const { return ok_; }

    // On a short message it returns 0, clears ok_ and leaves the position where it was.
    std::uint16_t u16() {
        if (!need(2)) return 0;
        const auto value = static_cast<std::uint16_t>((byte(position_) << 8) | byte(position_ + 1));
        position_ += 2;
        return value;
    }

    std::uint32_t u32() {
        const std::uint32_t high = u16();
        return (high << 16) | u16();
    }

    // The view points into the message passed to the constructor, so it must not outlive that
    // message.
    std::string_view bytes(std::size_t count) {
        if (!need(count)) return {};
        const auto value = message_.substr(position_, count);
        position_ += count;
        return value;
    }

    // A possibly compressed name, in lower case with "." between labels. Compression pointers must point
    // backwards, so a hostile message cannot make the reader loop.
    std::string name() {
        std::string out;
        std::size_t at = position_;
        std::size_t resumeAt = 0;
        bool jumped = false;
        int pointers = 0;
        while (true) {
            // Running off the end without a zero-length terminator is a failure.
            if (at >= message_.size()) return fail();
            const unsigned length = byte(at);
            if (length == 0) {
                ++at;
                break;
            }
            // A byte with the top two bits set starts a pointer whose 14-bit offset comes from
            // this byte and the next.
            if ((length & 0xC0) == 0xC0) {
                if (at + 1 >= message_.size() || ++pointers > kMaxPointers) return fail();
                const std::size_t target = ((length & 0x3F) << 8) | byte(at + 1);
                // Only strictly backward targets are allowed, so each jump lands earlier; the
                // pointer count also caps the work.
                if (target >= at) return fail();
                // Only the first jump sets the resume point. Example: a name at offset 40, made of
                // "www" and then a pointer, leaves the cursor at 40+1+3+2 = 46.
                if (!jumped) resumeAt = at + 2;
                jumped = true;
                at = target;
                continue;
            }
            // The label types 01 and 10 in the top bits are rejected, as is a label that runs past
            // the message.
            if ((length & 0xC0) != 0 || at + 1 + length > message_.size()) return fail();
            if (!out.empty()) out.push_back('.');
            out += asciiLower(message_.substr(at + 1, length));
            // Fails once the dotted text passes 255 characters.
            if (out.size() > 255) return fail();
            at += 1 + length;
        }
        position_ = jumped ? resumeAt : at;
        return out;
    }

private:
    unsigned byte(std::size_t at) const { return static_cast<unsigned char>(message_[at]); }

    bool need(std::size_t count) {
        if (!ok_ || message_.size() - position_ < count) {
            ok_ = false;
            return false;
        }
        return true;
    }

    std::string fail() {
        ok_ = false;
        return {};
    }

    std::string_view message_;
    std::size_t position_ = 0;
    bool ok_ = true;
};

// Packs the bytes big-endian into one integer for uintToIP; it is called only with the 4-byte data
// of A records.
std::string addressText(std::string_view data) {
    std::uint32_t value = 0;
    for (const char c : data) value = (value << 8) | static_cast<unsigned char>(c);
    return uintToIP(value);
}

// The ID comes from platform::randomBytes; a failure there is returned as the error.
Result<std::uint16_t> randomId() {
    auto bytes = platform::randomBytes(2);
    if (!bytes) return bytes.error();
    return static_cast<std::uint16_t>((static_cast<unsigned char>((*bytes)[0]) << 8) |
                                      static_cast<unsigned char>((*bytes)[1]));
}

std::string serverText(const Server& server) { return server.address + ":" + std::to_string(server.port); }

}  // namespace

// A trailing dot is dropped and non-ASCII names go through IDNA. The result must then be 1 to 253
// characters with labels of 1 to 63 label characters, so "a..b" or "" fail. The returned name is
// lower case.
Result<std::string> queryName(std::string_view host) {
    std::string name(host);
    if (!name.empty() && name.back() == '.') name.pop_back();
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
    if (!ascii) {
        auto converted = store::idnaToASCII(name);
        if (!converted) return Error("dns: invalid host name " + std::string(host));
        name = std::move(*converted);
    }
    const Error invalid("dns: invalid host name " + std::string(host));
    if (name.empty() || name.size() > 253) return invalid;
    for (const auto& label : split(name, '.')) {
        if (label.empty() || label.size() > 63 || !std::all_of(label.begin(), label.end(), isLabelCharacter))
            return invalid;
    }
    return asciiLower(name);
}

// Expects a name that queryName accepted, so each label length fits in its one length byte.
// Example: "a.bc" is encoded as 01 'a' 02 'b' 'c' 00.
std::string buildQuery(std::uint16_t id, std::string_view name) {
    std::string out;
    putU16(out, id);
    putU16(out, 0x0100);  // a standard query, recursion desired
    putU16(out, 1);       // one question
    putU16(out, 0);
    putU16(out, 0);
    putU16(out, 0);
    for (const auto& label : split(name, '.')) {
        out.push_back(static_cast<char>(label.size()));
        out += label;
    }
    out.push_back('\0');
    putU16(out, kTypeA);
    putU16(out, kClassIn);
    return out;
}

Result<Reply> parseReply(std::string_view message, std::uint16_t id, std::string_view name) {
    const Error malformed("dns: malformed reply");
    Reader reader(message);
    const std::uint16_t replyId = reader.u16();
    const std::uint16_t flags = reader.u16();
    const std::uint16_t questions = reader.u16();
    const std::uint16_t answers = reader.u16();
    reader.u16();  // authority records
    reader.u16();  // additional records
    if (!reader.ok()) return malformed;
    // 0x8000 is the reply bit, which must be set; 0x7800 is the opcode, which must be zero (a
    // standard query).
    if (replyId != id || (flags & 0x8000) == 0 || (flags & 0x7800) != 0) return Error("dns: not a reply to the query");

    Reply reply;
    reply.rcode = flags & 0x000F;
    // The low four flag bits are the response code, and 0x0200 marks a truncated reply.
    reply.truncated = (flags & 0x0200) != 0;
    const std::string wanted = asciiLower(name);
    // Servers answer with the question; some leave it out of an error reply.
    if (questions > 1 || (questions == 0 && reply.rcode == kNoError)) return Error("dns: not a reply to the query");
    if (questions == 1) {
        const std::string asked = reader.name();
        const std::uint16_t type = reader.u16();
        const std::uint16_t klass = reader.u16();
        if (!reader.ok()) return malformed;
        if (asked != wanted || type != kTypeA || klass != kClassIn) return Error("dns: not a reply to the query");
    }

    struct Record {
        std::string owner;
        std::uint16_t type;
        std::string data;  // an address's 4 bytes, or a CNAME's target
    };
    std::vector<Record> records;
    for (unsigned i = 0; i < answers; ++i) {
        Record record;
        record.owner = reader.name();
        record.type = reader.u16();
        const std::uint16_t klass = reader.u16();
        reader.u32();  // time to live
        const std::uint16_t length = reader.u16();
        const std::size_t dataStart = reader.position();
        if (!reader.ok()) return malformed;
        // A CNAME target is read as a name, since it may be compressed, and it must end exactly
        // where the record's data length says.
        if (klass == kClassIn && record.type == kTypeCname) {
            record.data = reader.name();
            if (!reader.ok() || reader.position() != dataStart + length) return malformed;
        } else {
            record.data = std::string(reader.bytes(length));
            if (!reader.ok()) return malformed;
        }
        // Records of other classes are skipped only after being read, so the cursor still reaches
        // the next record; A records count only with 4 data bytes.
        if (klass != kClassIn) continue;
        if (record.type == kTypeCname || (record.type == kTypeA && length == 4)) records.push_back(std::move(record));
    }

    // The names that stand for the question: the name itself and the aliases it leads to.
    std::vector<std::string> aliases{wanted};
    for (bool grew = true; grew && aliases.size() <= records.size();) {
        grew = false;
        for (const auto& record : records) {
            if (record.type != kTypeCname) continue;
            const bool fromAlias = std::find(aliases.begin(), aliases.end(), record.owner) != aliases.end();
            const bool known = std::find(aliases.begin(), aliases.end(), record.data) != aliases.end();
            if (fromAlias && !known) {
                aliases.push_back(record.data);
                grew = true;
            }
        }
    }
    // A records for names outside the chain are ignored, so a reply can carry no addresses even
    // under kNoError.
    for (const auto& record : records) {
        if (record.type == kTypeA && std::find(aliases.begin(), aliases.end(), record.owner) != aliases.end())
            reply.addresses.push_back(addressText(record.data));
    }
    return reply;
}

Result<std::vector<std::string>> lookupIPv4(std::string_view host, const std::vector<Server>& servers,
                                            const platform::SocketHook& hook, platform::Deadline deadline,
                                            LookupLimits limits) {
    // A host that ipToUint accepts is returned as it is, with no query.
    if (ipToUint(host)) return std::vector<std::string>{std::string(host)};
    auto name = queryName(host);
    if (!name) return name.error();

    // `last` holds the most recent failure and is returned once every server has failed; with no
    // servers, this message is returned.
    Error last("dns: no DNS server to ask for " + *name);
    for (const auto& server : servers) {
        if (Clock::now() >= deadline) return Error("dns: lookup of " + *name + ": i/o timeout");
        auto socket = platform::dialUdp(server.address, server.port, hook);
        if (!socket) {
            last = Error("dns: " + socket.errorText());
            continue;
        }
        // Each server gets a new ID; a failure of the random source ends the whole lookup.
        auto id = randomId();
        if (!id) return Error("dns: " + id.errorText());
        const std::string query = buildQuery(*id, *name);
        last = Error("dns: lookup of " + *name + " on " + serverText(server) + ": no answer");
        bool nextServer = false;
        // Up to two sends per server, and each waits until attemptWait has passed or the overall
        // deadline, whichever is earlier.
        for (int attempt = 0; attempt < 2 && !nextServer; ++attempt) {
            if (auto sent = (*socket)->send(query); !sent) {
                last = Error("dns: " + sent.errorText());
                break;
            }
            const auto attemptEnd = std::min(deadline, Clock::now() + limits.attemptWait);
            while (true) {
                // receive yields an error (such as an unreachable port), an empty value when time
                // ran out, or a datagram.
                auto datagram = (*socket)->receive(attemptEnd);
                if (!datagram) {
                    // The port is unreachable: on to the next server.
                    last = Error("dns: " + datagram.errorText());
                    nextServer = true;
                    break;
                }
                if (!*datagram) break;  // no reply in time: send the query again
                auto reply = parseReply(**datagram, *id, *name);
                // Datagrams with a foreign ID or question are dropped, and waiting goes on until
                // attemptEnd.
                if (!reply) continue;  // not an answer to this query: keep waiting for one
                // Addresses, a non-existent name, or a complete empty kNoError answer end the
                // lookup without asking other servers. A truncated reply or any other code moves
                // on to the next server.
                if (reply->rcode == kNoError && !reply->addresses.empty()) return std::move(reply->addresses);
                if (reply->rcode == kNameError) return Error("dns: lookup of " + *name + ": no such host");
                if (reply->rcode == kNoError && !reply->truncated)
                    return Error("dns: lookup of " + *name + ": no IPv4 address");
                last = Error("dns: lookup of " + *name + " on " + serverText(server) + ": server answered " +
                             (reply->truncated ? std::string("a truncated reply")
                                               : "with code " + std::to_string(reply->rcode)));
                nextServer = true;
                break;
            }
            // Checked after every attempt, so the second send is never made once the deadline has
            // passed.
            if (Clock::now() >= deadline) return Error("dns: lookup of " + *name + ": i/o timeout");
        }
    }
    return last;
}

}  // namespace korvante::core::dns
