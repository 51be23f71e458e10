// SHA-256 on OpenSSL's libcrypto; random bytes from the kernel (getrandom).
#include "platform/crypto.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

#include <openssl/evp.h>

namespace korvante::platform {

struct Sha256::State {
    EVP_MD_CTX* context = nullptr;

    State() : context(EVP_MD_CTX_new()) { reset(); }
    ~State() { EVP_MD_CTX_free(context); }
    // Starts a fresh SHA-256 computation on the same context; this runs at construction and after
    // each finish.
    void reset() { EVP_DigestInit_ex(context, EVP_sha256(), nullptr); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
    if (!data.empty()) EVP_DigestUpdate(state_->context, data.data(), data.size());
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->context, digest.data(), &length);
    // Resetting after finalizing lets one object hash a new input without being rebuilt.
    state_->reset();
    return digest;
}

Result<std::string> randomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked, so the call repeats until the buffer is full
    // and retries on EINTR. A count of 0 returns an empty string without any call.
    while (filled < count) {
        const ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Error(std::string("random: ") + std::strerror(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

}  // namespace korvante::platform
