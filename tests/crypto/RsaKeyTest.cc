#include "crypto/RsaKey.h"

#include <openssl/encoder.h>
#include <openssl/pem.h>

#include "CryptoTestSupport.h"
#include "crypto/OpenSslPtr.h"

namespace {

using crypto::RsaKey;
using test::agentKey;

// The PKCS #1 ("RSA PUBLIC KEY") form, which the agent never writes but must read.
std::string pkcs1PublicPem(const RsaKey& key) {
    OSSL_ENCODER_CTX* encoder = OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_PUBLIC_KEY, "PEM",
                                                              "type-specific", nullptr);
    unsigned char* data = nullptr;
    std::size_t length = 0;
    const bool ok = encoder != nullptr && OSSL_ENCODER_to_data(encoder, &data, &length) == 1;
    OSSL_ENCODER_CTX_free(encoder);
    std::string pem = ok ? std::string(reinterpret_cast<char*>(data), length) : std::string();
    OPENSSL_free(data);
    return pem;
}

TEST(RsaKeyTest, BothPublicEncodingsAreRead) {
    const std::string spki = agentKey()->publicPem();
    const std::string pkcs1 = pkcs1PublicPem(*agentKey());
    ASSERT_EQ(spki.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
    ASSERT_EQ(pkcs1.rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u);
    for (const std::string& pem : {spki, pkcs1}) {
        const crypto::RsaKeyPtr read = RsaKey::readPublicPem(pem);
        ASSERT_TRUE(read) << pem;
        EXPECT_FALSE(read->hasPrivate());
        EXPECT_TRUE(read->samePublicKey(*agentKey()));
        EXPECT_EQ(read->size(), 128u);
    }
    EXPECT_FALSE(RsaKey::generate()->samePublicKey(*agentKey()));
}

TEST(RsaKeyTest, UnreadablePublicKeys) {
    EXPECT_FALSE(RsaKey::readPublicPem(""));
    EXPECT_FALSE(
        RsaKey::readPublicPem("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
    std::string truncated = agentKey()->publicPem();
    truncated.resize(truncated.size() / 2);
    EXPECT_FALSE(RsaKey::readPublicPem(truncated));
}

TEST(RsaKeyTest, PrivateKeyPemRoundTrip) {
    const std::string pem = agentKey()->privatePem();
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    const crypto::RsaKeyPtr read = RsaKey::readPrivatePem(pem);
    EXPECT_TRUE(read->hasPrivate());
    EXPECT_TRUE(read->samePublicKey(*agentKey()));
    std::string plain;
    ASSERT_TRUE(read->decrypt(agentKey()->encrypt("secret"), plain));
    EXPECT_EQ(plain, "secret");

    EXPECT_THROW_TEXT(RsaKey::readPrivatePem(agentKey()->publicPem()),
                      "error reading private key from BIO");
    EXPECT_THROW_TEXT(RsaKey::readPrivatePem(""), "error reading private key from BIO");
}

TEST(RsaKeyTest, EncryptedPrivateKeyIsRefusedWithoutPrompting) {
    crypto::BioPtr bio(BIO_new(BIO_s_mem()));
    const char passphrase[] = "pass phrase";
    ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), agentKey()->get(), EVP_aes_128_cbc(),
                                            passphrase, sizeof passphrase - 1, nullptr, nullptr),
              1);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    EXPECT_THROW_TEXT(RsaKey::readPrivatePem(std::string(data, static_cast<std::size_t>(length))),
                      "error reading private key from BIO");
}

TEST(RsaKeyTest, PublicKeyCannotDecryptAndLongPlainTextIsRefused) {
    const crypto::RsaKeyPtr publicOnly = RsaKey::readPublicPem(agentKey()->publicPem());
    std::string plain;
    EXPECT_FALSE(publicOnly->decrypt(agentKey()->encrypt("x"), plain));
    EXPECT_EQ(agentKey()->encrypt(std::string(117, 'a')).size(), 128u);
    EXPECT_TRUE(agentKey()->encrypt(std::string(118, 'a')).empty());
}

}  // namespace
