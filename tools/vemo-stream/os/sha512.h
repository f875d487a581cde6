// A recording's digest (SigMF's core:sha512). One implementation per system
// (posix/sha512.cpp, win32/sha512.cpp), chosen by the build.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace vemo {

// SHA-512 of a stream of bytes, from the system's own implementation
// (OpenSSL's libcrypto, Windows' BCrypt).
class Sha512 {
public:
    // nullptr, with `error` set, when the system has no SHA-512.
    static std::unique_ptr<Sha512> Create(std::string& error);
    virtual ~Sha512() = default;
    virtual void Update(void const* data, std::size_t length) = 0;
    // The digest in lower-case hexadecimal; call once, after the last Update.
    virtual std::string HexDigest() = 0;
};

}  // namespace vemo
