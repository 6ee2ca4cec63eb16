#pragma once
// Certificates and keys of signing authorities. An authority signs the
// encoded code directory with its private key and ships its certificate
// chain (its own certificate first, the root last) in the signature; a check
// verifies the signature with the first certificate, verifies that each
// certificate is issued by the next, and trusts the chain only when its root
// is one of the platform's anchors.
//
// The anchors are the certificates of the PEM file named by
// MOORWICK_CODE_SIGNING_ANCHORS, or of the anchors file the build made (the
// test authority of this build: no key is ever part of the sources).
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moorwick::codesigning {

// Facts of one DER certificate; nullopt/false when the bytes are no certificate.
std::optional<std::string> certificateSubjectField(const std::string& der, const std::string& field);  // "CN", "OU", "O"
bool certificateHasExtension(const std::string& der, const std::string& oid);  // dotted form
std::string certificateSha256(const std::string& der);  // lowercase hex of the DER bytes
std::string certificateSha1(const std::string& der);

// Each certificate is issued and signed by the next one; the last is self-signed.
bool chainIsIntact(const std::vector<std::string>& chain);
// The signature over `data` verifies with the public key of `certificate`.
bool signatureVerifies(const std::string& certificate, const std::string& data, const std::string& signature);
// The chain is intact and ends in one of the anchors.
bool chainIsAnchored(const std::vector<std::string>& chain);

// The anchors in force (DER); an unreadable file gives none.
std::vector<std::string> trustedAnchors();
std::string anchorsFilePath();

// Reads every certificate of a PEM file (DER, in file order); throws
// moorwick::Error when the file cannot be read.
std::vector<std::string> readPemCertificates(const std::string& path);

// A private key with its certificate chain.
class SigningIdentity {
public:
    // Throws moorwick::Error when the files cannot be read or do not fit together.
    static SigningIdentity load(const std::string& keyPemPath, const std::string& chainPemPath);
    ~SigningIdentity();
    SigningIdentity(SigningIdentity&&) noexcept;
    SigningIdentity& operator=(SigningIdentity&&) noexcept;

    std::string sign(const std::string& data) const;
    const std::vector<std::string>& chain() const { return chain_; }
    std::string commonName() const;
    std::optional<std::string> teamIdentifier() const;  // the organizational unit of its certificate

private:
    SigningIdentity() = default;
    struct Key;
    std::unique_ptr<Key> key_;
    std::vector<std::string> chain_;
};

}  // namespace moorwick::codesigning
