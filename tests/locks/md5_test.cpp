#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "locks/md5.h"
#include "locks/shared_lock_table.h"

namespace {

std::string Hex(locks::Md5Digest const& digest) {
    std::string text;
    char byte[3];
    for (auto b : digest) {
        std::snprintf(byte, sizeof byte, "%02x", b);
        text += byte;
    }
    return text;
}

struct KnownDigest {
    char const* message;
    char const* digest;
};

// RFC 1321, appendix A.5.
constexpr KnownDigest kRfc1321Suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, MatchesTheRfc1321Suite) {
    for (auto const& known : kRfc1321Suite) {
        EXPECT_EQ(Hex(locks::Md5(known.message, std::strlen(known.message))), known.digest)
            << '"' << known.message << '"';
        EXPECT_EQ(Hex(locks::MakeLockKey(known.message)), known.digest) << '"' << known.message << '"';
    }
}

TEST(Md5, LockKeyIsTheDigestOfTheNameWithoutItsTerminator) {
    // dma_lock.0.1 is 12 bytes; its key is their digest, the terminator not
    // counted (with it the digest would differ).
    char const name[] = "dma_lock.0.1";
    static_assert(sizeof name == 13);
    EXPECT_EQ(locks::MakeLockKey(name), locks::Md5(name, 12));
    EXPECT_EQ(Hex(locks::MakeLockKey(name)), "c9d3f5e443fd58b643f9e5057c72baa7");
    EXPECT_NE(locks::MakeLockKey(name), locks::Md5(name, 13));
}

TEST(Md5, BytesAboveSevenBitsAndPaddingBoundaries) {
    // Bytes 0 to 255 in order, cut where the padding changes shape: 55 bytes
    // leave room for the length in the last block, 56 do not, 64 fill a
    // block. A signed char in the word assembly would change every digest
    // from byte 0x80 on.
    unsigned char bytes[256];
    for (int i = 0; i < 256; ++i) bytes[i] = static_cast<unsigned char>(i);
    struct Cut {
        std::size_t size;
        char const* digest;
    };
    Cut const cuts[] = {
        {55, "6912ee65fff2d9f9ce2508cddf8bcda0"},  {56, "51fdd1acda72405dfdfa03fcb85896d7"},
        {63, "48a6295221902e8e0938f773a7185e72"},  {64, "b2d3f56bc197fd985d5965079b5e7148"},
        {65, "8bd7053801c768420faf816fadba971c"},  {127, "8402b21e7bc7906493bae0dac017f1f9"},
        {128, "37eff01866ba3f538421b30b7cbefcac"}, {129, "46f986692847558fc38b0cece591c20f"},
        {256, "e2c865db4162bed963bfaa9ef6ac18f0"},
    };
    for (auto const& cut : cuts) EXPECT_EQ(Hex(locks::Md5(bytes, cut.size)), cut.digest) << cut.size << " bytes";
    unsigned char const latin1[] = {0xe9, 0x74, 0xe9};
    EXPECT_EQ(Hex(locks::Md5(latin1, sizeof latin1)), "70b06e3087350c8c4fc3f13e741879f3");
}

}  // namespace
