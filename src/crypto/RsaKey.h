// An RSA key, public only or with its private half, and its PEM forms.
//
// Public keys are read from either PEM encoding ("PUBLIC KEY", SubjectPublicKeyInfo, and
// "RSA PUBLIC KEY", PKCS #1) on every path; they are always written as SubjectPublicKeyInfo.
// Private keys are written as unencrypted PKCS #8 and read from any unencrypted PEM RSA
// private key; an encrypted one is refused rather than prompting for a pass phrase.
//
// A key is immutable after construction and may be used from several threads at once.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/OpenSslPtr.h"

namespace crypto {

class RsaKey;
using RsaKeyPtr = std::shared_ptr<const RsaKey>;

class RsaKey {
  public:
    static constexpr int kDefaultBits = 1024;  // public exponent is always 65537
    // PKCS #1 v1.5 padding takes 11 bytes of every RSA block.
    static constexpr std::size_t kPkcs1Overhead = 11;

    // A new key pair. Throws runtime::AgentException when the library cannot make one.
    static RsaKeyPtr generate(int bits = kDefaultBits);

    // The public key in pem (either encoding), or null when pem holds no readable RSA
    // public key; callers report that with their own message.
    static RsaKeyPtr readPublicPem(std::string_view pem);

    // An unencrypted private key. Throws runtime::AgentException when none can be read
    // and, with another text, when it fails the consistency check.
    static RsaKeyPtr readPrivatePem(std::string_view pem);

    // SubjectPublicKeyInfo PEM ("-----BEGIN PUBLIC KEY-----"). Throws on failure.
    std::string publicPem() const;
    // Unencrypted PKCS #8 PEM ("-----BEGIN PRIVATE KEY-----"). Throws on failure or when
    // the key has no private half.
    std::string privatePem() const;

    bool hasPrivate() const { return hasPrivate_; }
    // Size of the modulus in bytes, which is also the size of every sealed block.
    std::size_t size() const;
    // True when modulus and public exponent equal those of other.
    bool samePublicKey(const RsaKey& other) const;

    // PKCS #1 v1.5 encryption with the public half. Empty on failure (plain text longer
    // than size() - 11, or a library error); callers throw their own message.
    std::string encrypt(std::string_view plain) const;
    // PKCS #1 v1.5 decryption with the private half. Returns false on failure (no private
    // half, wrong length, bad padding) and leaves plain untouched.
    bool decrypt(std::string_view sealed, std::string& plain) const;

    EVP_PKEY* get() const { return key_.get(); }

    RsaKey(PKeyPtr key, bool hasPrivate) : key_(std::move(key)), hasPrivate_(hasPrivate) {}

  private:
    PKeyPtr key_;
    bool hasPrivate_;
};

}  // namespace crypto
