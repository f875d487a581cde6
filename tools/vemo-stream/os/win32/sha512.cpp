/*
 * Hashes bytes to SHA-512 through Windows' BCrypt. Create opens the algorithm provider and a hash
 * on it and hands both to the object, which closes them when it is destroyed. Update may be called
 * repeatedly with successive pieces of the data; HexDigest then finishes the hash and gives its
 * text.
 */
#include <windows.h>
#include <bcrypt.h>

#include "file/hex_text.h"
#include "os/sha512.h"

namespace vemo {

namespace {

class BcryptSha512 final : public Sha512 {
public:
    BcryptSha512(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE hash) : algorithm_(algorithm), hash_(hash) {}
    ~BcryptSha512() override {
        ::BCryptDestroyHash(hash_);
        ::BCryptCloseAlgorithmProvider(algorithm_, 0);
    }
    void Update(void const* data, std::size_t length) override {
        auto* p = static_cast<UCHAR*>(const_cast<void*>(data));
        while (length > 0) {
            // BCryptHashData takes a 32-bit length, so longer data goes in pieces of at most 1
            // GiB: 2.5 GiB goes as 1, 1 and 0.5.
            ULONG const piece = length > (1u << 30) ? (1u << 30) : static_cast<ULONG>(length);
            ::BCryptHashData(hash_, p, piece, 0);
            p += piece;
            length -= piece;
        }
    }
    // Comes last and once: a finished BCrypt hash made without the reusable flag takes no more
    // data.
    std::string HexDigest() override {
        UCHAR digest[64];
        ::BCryptFinishHash(hash_, digest, sizeof digest, 0);
        return HexText(digest, sizeof digest);
    }

private:
    BCRYPT_ALG_HANDLE algorithm_;
    BCRYPT_HASH_HANDLE hash_;
};

}  // namespace

std::unique_ptr<Sha512> Sha512::Create(std::string& error) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA512_ALGORITHM, nullptr, 0) < 0) {
        error = "BCrypt has no SHA-512";
        return nullptr;
    }
    if (::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) < 0) {
        ::BCryptCloseAlgorithmProvider(algorithm, 0);
        error = "BCrypt cannot start a SHA-512 hash";
        return nullptr;
    }
    return std::make_unique<BcryptSha512>(algorithm, hash);
}

}  // namespace vemo
