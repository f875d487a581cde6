/*
 * Computes SHA-512 through libcrypto's EVP interface: Create readies a context, Update feeds it
 * piece by piece, and HexDigest closes it and returns the hash as hex text.
 */
#include <openssl/evp.h>

#include "file/hex_text.h"
#include "os/sha512.h"

namespace vemo {

namespace {

class OpensslSha512 final : public Sha512 {
public:
    explicit OpensslSha512(EVP_MD_CTX* context) : context_(context) {}
    ~OpensslSha512() override { EVP_MD_CTX_free(context_); }
    void Update(void const* data, std::size_t length) override { EVP_DigestUpdate(context_, data, length); }
    std::string HexDigest() override {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // Ends the computation: the context takes no further Update or HexDigest after this.
        EVP_DigestFinal_ex(context_, digest, &length);
        return HexText(digest, length);
    }

private:
    EVP_MD_CTX* context_;
};

}  // namespace

std::unique_ptr<Sha512> Sha512::Create(std::string& error) {
    EVP_MD_CTX* const context = EVP_MD_CTX_new();
    if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha512(), nullptr) != 1) {
        // Freeing null does nothing, so this serves a failed allocation as well.
        EVP_MD_CTX_free(context);
        error = "libcrypto has no SHA-512";
        return nullptr;
    }
    return std::make_unique<OpensslSha512>(context);
}

}  // namespace vemo
