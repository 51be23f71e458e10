// Cryptographic primitives from the operating system: SHA-256 (OpenSSL libcrypto on Linux, BCrypt on
// Windows) and random bytes from the system's cryptographically secure generator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace korvante::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// A SHA-256 digest computed over data given in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view data);
    // The digest of everything given so far. The object then starts over, empty.
    Sha256Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Lower-case hexadecimal text of bytes (64 digits for a SHA-256 digest).
inline std::string hexLower(const std::uint8_t* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 0x0F]);
    }
    return text;
}

inline std::string hexLower(const Sha256Digest& digest) { return hexLower(digest.data(), digest.size()); }

// SHA-256 of `data` as 64 lower-case hexadecimal digits.
inline std::string sha256Hex(std::string_view data) {
    Sha256 hash;
    hash.update(data);
    return hexLower(hash.finish());
}

// `count` bytes from the system's cryptographically secure random generator.
Result<std::string> randomBytes(std::size_t count);

}  // namespace korvante::platform
