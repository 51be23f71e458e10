// SHA-256 and random bytes from the platform.
#include <gtest/gtest.h>

#include <set>

#include "platform/crypto.h"

namespace korvante::platform {
namespace {

TEST(Sha256Test, MatchesKnownDigests) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The input is 56 bytes, so pieces of 7 at offsets 0, 7, …, 49 give eight full updates whose
// combined digest must equal that of the whole text.
TEST(Sha256Test, PiecesGiveTheDigestOfTheWholeAndFinishStartsOver) {
    const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    Sha256 hash;
    for (std::size_t i = 0; i < text.size(); i += 7) hash.update(std::string_view(text).substr(i, 7));
    EXPECT_EQ(hexLower(hash.finish()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // After finish the same object hashes new input from a clean start, so this digest must match
    // a one-shot hash of "abc".
    hash.update("abc");
    EXPECT_EQ(hexLower(hash.finish()), sha256Hex("abc"));
}

TEST(RandomBytesTest, GivesTheCountAskedForAndDiffers) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        auto bytes = randomBytes(32);
        ASSERT_TRUE(bytes) << bytes.errorText();
        EXPECT_EQ(bytes->size(), 32u);
        seen.insert(*bytes);
    }
    // Eight distinct 32-byte values out of eight draws shows the output varies between calls.
    EXPECT_EQ(seen.size(), 8u);
    // Asking for zero bytes is a success with an empty string, not an error.
    auto none = randomBytes(0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace korvante::platform
