/*
 * Wraps OpenSSL for the certificate work behind a signature: reading facts from certificates,
 * checking chains and signatures, and signing with a private key. Certificates travel between the
 * functions as DER strings and are parsed anew where needed, so callers handle no OpenSSL objects.
 * chainIsAnchored builds on chainIsIntact and then looks for the chain's last certificate among
 * the anchors, which are read from their file again on each call. SigningIdentity::load pairs a
 * key with its chain, and the signing and naming methods rely on what it stored.
 */
#include "platform/codesigning/SigningCertificates.hpp"

#include "platform/portable/Error.hpp"
#include "platform/portable/Sha256.hpp"

#include <cstdlib>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#ifndef MOORWICK_DEFAULT_SIGNING_ANCHORS
#define MOORWICK_DEFAULT_SIGNING_ANCHORS ""
#endif

namespace moorwick::codesigning {

namespace {

// This and the deleters below let unique_ptr free OpenSSL objects on early returns and exceptions
// too.
struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

X509Ptr parse(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 moves p past the bytes it used, so p must now stand at the end; a certificate
    // followed by extra bytes is refused.
    if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
    return cert;
}

std::string toDer(X509* cert) {
    // The first call only measures. The second writes through p and advances it, which is why p is
    // separate from the string's own pointer.
    int len = i2d_X509(cert, nullptr);
    if (len <= 0) return {};
    std::string der(static_cast<size_t>(len), '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &p);
    return der;
}

Error failure(const std::string& what, const std::string& path) {
    return Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "属性列表格式无效：%@", {what}).withPath(path);
}

std::string hex(const unsigned char* bytes, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

}  // namespace

std::optional<std::string> certificateSubjectField(const std::string& der, const std::string& field) {
    auto cert = parse(der);
    if (!cert) return std::nullopt;
    int nid = field == "CN" ? NID_commonName : field == "OU" ? NID_organizationalUnitName
              : field == "O" ? NID_organizationName : field == "C" ? NID_countryName : NID_undef;
    // Field names other than the four above give nullopt, the same answer as a field the
    // certificate lacks.
    if (nid == NID_undef) return std::nullopt;
    X509_NAME* name = X509_get_subject_name(cert.get());
    // Starting at -1 searches from the first entry, so a subject with several entries of this type
    // yields the first one.
    int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) return std::nullopt;
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    // The conversion allocates the buffer, which must go back through OPENSSL_free once copied; a
    // negative length means there is nothing to free.
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0) return std::nullopt;
    std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    return out;
}

bool certificateHasExtension(const std::string& der, const std::string& oid) {
    auto cert = parse(der);
    if (!cert) return false;
    // The 1 accepts only dotted numbers, so a textual extension name yields false.
    ASN1_OBJECT* wanted = OBJ_txt2obj(oid.c_str(), 1);
    if (!wanted) return false;
    int index = X509_get_ext_by_OBJ(cert.get(), wanted, -1);
    ASN1_OBJECT_free(wanted);
    return index >= 0;
}

std::string certificateSha256(const std::string& der) { return Sha256::hex(der); }

std::string certificateSha1(const std::string& der) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
    return hex(digest, sizeof digest);
}

bool chainIsIntact(const std::vector<std::string>& chain) {
    if (chain.empty()) return false;
    std::vector<X509Ptr> certs;
    for (const auto& der : chain) {
        certs.push_back(parse(der));
        if (!certs.back()) return false;
    }
    for (size_t i = 0; i < certs.size(); ++i) {
        // The last certificate is checked against itself. In a chain of three, 0 is checked
        // against 1, 1 against 2, and 2 against 2, so a chain that stops before its root fails.
        X509* issuer = i + 1 < certs.size() ? certs[i + 1].get() : certs[i].get();
        // This compares the issuer's name and related fields only; X509_verify below proves that
        // the issuer's key made the signature. The key is borrowed from the issuer and must not be
        // freed.
        if (X509_check_issued(issuer, certs[i].get()) != X509_V_OK) return false;
        EVP_PKEY* key = X509_get0_pubkey(issuer);
        if (!key || X509_verify(certs[i].get(), key) != 1) return false;
    }
    return true;
}

bool signatureVerifies(const std::string& certificate, const std::string& data, const std::string& signature) {
    auto cert = parse(certificate);
    if (!cert) return false;
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!key || !ctx) return false;
    // The digest must stay the one SigningIdentity::sign uses, or signatures made there no longer
    // verify.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
    // The result is 1 for a match, 0 for a mismatch and can be negative on an error, so it is
    // compared with 1 instead of being tested for non-zero.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

bool chainIsAnchored(const std::vector<std::string>& chain) {
    // Must come first: it refuses an empty chain, which makes chain.back() below valid.
    if (!chainIsIntact(chain)) return false;
    for (const auto& anchor : trustedAnchors()) {
        // Anchors match by their complete DER bytes, so another certificate with the same name or
        // key does not count.
        if (anchor == chain.back()) return true;
    }
    return false;
}

std::string anchorsFilePath() {
    // A variable that is set but empty counts as unset and falls back to the built-in path.
    if (const char* env = std::getenv("MOORWICK_CODE_SIGNING_ANCHORS"); env && *env) return env;
    return MOORWICK_DEFAULT_SIGNING_ANCHORS;
}

std::vector<std::string> trustedAnchors() {
    std::string path = anchorsFilePath();
    if (path.empty()) return {};
    try {
        return readPemCertificates(path);
    } catch (const Error&) {
        // An anchors file that cannot be read leaves chainIsAnchored answering false instead of
        // throwing.
        return {};
    }
}

std::vector<std::string> readPemCertificates(const std::string& path) {
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) throw lastPosixError(path);
    std::vector<std::string> out;
    while (X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        X509Ptr cert(raw);
        out.push_back(toDer(cert.get()));
    }
    // Callers may rely on at least one certificate in the result; load takes front() without a
    // check.
    if (out.empty()) throw failure("certificate", path);
    return out;
}

// Defined here so that the header needs no OpenSSL types.
struct SigningIdentity::Key {
    PkeyPtr pkey;
};

// The destructor and the moves stand after Key because unique_ptr needs the complete type to
// delete it.
SigningIdentity::~SigningIdentity() = default;
SigningIdentity::SigningIdentity(SigningIdentity&&) noexcept = default;
SigningIdentity& SigningIdentity::operator=(SigningIdentity&&) noexcept = default;

SigningIdentity SigningIdentity::load(const std::string& keyPemPath, const std::string& chainPemPath) {
    BioPtr bio(BIO_new_file(keyPemPath.c_str(), "r"));
    if (!bio) throw lastPosixError(keyPemPath);
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) throw failure("private key", keyPemPath);
    SigningIdentity identity;
    identity.chain_ = readPemCertificates(chainPemPath);
    auto leaf = parse(identity.chain_.front());
    // The key must belong to the first certificate, so a chain file that lists the root before the
    // signer is refused here.
    if (!leaf || X509_check_private_key(leaf.get(), key.get()) != 1) throw failure("certificate", chainPemPath);
    // An identity returned from here has a key and a non-empty chain, which the methods below use
    // unchecked. Moving from it takes the key away, so sign must not be called on it afterwards.
    identity.key_ = std::make_unique<Key>(Key{std::move(key)});
    return identity;
}

std::string SigningIdentity::sign(const std::string& data) const {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    size_t length = 0;
    // With a null buffer EVP_DigestSign only reports the largest size the signature can take.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_->pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        throw posixError(EINVAL);
    std::string signature(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        throw posixError(EINVAL);
    // The second call sets the real length, which can be shorter: an ECDSA P-256 signature may
    // take 72 bytes but often has 70 or 71. Unused bytes at the end would spoil the signature.
    signature.resize(length);
    return signature;
}

std::string SigningIdentity::commonName() const {
    return certificateSubjectField(chain_.front(), "CN").value_or("");
}

std::optional<std::string> SigningIdentity::teamIdentifier() const {
    return certificateSubjectField(chain_.front(), "OU");
}

}  // namespace moorwick::codesigning
