// MD5 against OpenSSL's, on the Linux test build only: the library itself
// depends on nothing, OpenSSL serves here as an independent oracle.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "locks/md5.h"
#include "locks/shared_lock_table.h"

namespace {

locks::Md5Digest OpenSslMd5(std::vector<std::uint8_t> const& data) {
    locks::Md5Digest digest{};
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_md5(), nullptr), 1);
    EXPECT_EQ(size, 16u);
    return digest;
}

TEST(Md5Oracle, AgreesWithOpenSslOnRandomInputsOfEveryLength) {
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::uint8_t> data;
    for (std::size_t length = 0; length <= 4096; ++length) {
        for (int sample = 0; sample < 3; ++sample) {
            data.resize(length);
            for (auto& b : data) b = static_cast<std::uint8_t>(byte(random));
            ASSERT_EQ(locks::Md5(data.data(), data.size()), OpenSslMd5(data)) << length << " bytes";
        }
    }
}

TEST(Md5Oracle, AgreesOnLockNamesWithEveryByteValue) {
    // Names as the callers pass them: any byte but the terminator.
    std::vector<std::uint8_t> name;
    for (int b = 1; b < 256; ++b) {
        name.push_back(static_cast<std::uint8_t>(b));
        std::vector<char> text(name.begin(), name.end());
        text.push_back('\0');
        ASSERT_EQ(locks::MakeLockKey(text.data()), OpenSslMd5(name)) << name.size() << " bytes";
    }
}

}  // namespace
