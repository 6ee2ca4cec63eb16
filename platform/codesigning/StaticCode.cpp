/*
 * Locates a code object on disk and compares it with the seal stored inside it. create resolves a
 * path to the object it stands for; readStoredSignature loads and decodes the seal, and both
 * checkValidity and signingInformation start from it. checkValidity first tests the seal itself,
 * then the contents of the bundle, then nested code and last the caller's requirement, stopping at
 * the first stage that fails. signingInformation reports what the seal says without comparing
 * files. No seal is kept between calls, so each one reads the disk again.
 */
#include "platform/codesigning/StaticCode.hpp"

#include "platform/portable/Error.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/codesigning/SigningCertificates.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::codesigning {

namespace {

// The seal is read into memory in one piece, so this bounds the allocation. A file of exactly
// 67,108,864 bytes still passes.
constexpr off_t kMaximumSignatureSize = 64 * 1024 * 1024;

std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    // "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives an empty string.
    return slash == 0 ? "/" : slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Without a slash, npos + 1 wraps to 0 and the whole path is the name.
std::string nameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Whether a relative link text, read in the folder `linkRelative` lies in,
// stays inside the bundle.
bool linkStaysInside(const std::string& linkRelative, const std::string& target) {
    if (target.empty() || target.front() == '/') return false;
    std::vector<std::string> parts;
    std::string folder = linkRelative.find('/') == std::string::npos ? "" : parentOf(linkRelative);
    auto push = [&](const std::string& text) {
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find('/', start);
            if (end == std::string::npos) end = text.size();
            std::string part = text.substr(start, end - start);
            if (part == "..") {
                // parts holds the folders below the bundle's root, so a ".." with nothing left to
                // remove would leave the bundle. For the link "a/b/link", "../../x" removes b and
                // a and passes, while "../../../x" fails at its third "..".
                if (parts.empty()) return false;
                parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            // After the last part end equals the size, so start becomes size + 1 and the loop
            // ends.
            start = end + 1;
        }
        return true;
    };
    // The link's folder goes in first, because the target is read from there.
    return push(folder) && push(target);
}

}  // namespace

Status readStoredSignature(const std::string& bundle, StoredSignature& out) {
    std::string folder = signatureFolderPath(bundle);
    struct stat st {};
    // lstat does not follow a link standing in for the signature folder; such a link fails the
    // folder test below.
    if (::lstat(folder.c_str(), &st) != 0) {
        // ENOTDIR covers a code object that is a plain file: it can hold no signature folder, so
        // it counts as unsigned.
        return errno == ENOENT || errno == ENOTDIR ? status::unsignedCode : static_cast<Status>(errno);
    }
    if (!S_ISDIR(st.st_mode)) return status::signatureFailed;
    // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps the open from waiting on a
    // pipe that has no writer.
    UniqueFd fd(::open((folder + "/CodeResources").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0) {
        if (errno == ENOENT) return status::unsignedCode;
        return errno == ELOOP || errno == ENXIO ? status::signatureFailed : static_cast<Status>(errno);
    }
    // Asking the open descriptor ties the type and size to the file being read, even if the path
    // is replaced meanwhile.
    if (::fstat(fd.fd, &st) != 0) return static_cast<Status>(errno);
    if (!S_ISREG(st.st_mode) || st.st_size > kMaximumSignatureSize) return status::signatureFailed;
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return static_cast<Status>(errno);
        // The file ended before the size fstat gave, so it shrank during the read and its bytes
        // cannot be a whole seal.
        if (n == 0) return status::signatureFailed;
        done += static_cast<size_t>(n);
    }
    try {
        out.file = SignatureFile::decode(bytes);
        out.directory = CodeDirectory::decode(out.file.directoryBytes);
    } catch (const Error&) {
        // A decoding error can leave out partly filled, so callers use it only after ok.
        return status::signatureFailed;
    }
    // The hash is taken from the stored bytes, the same ones the signature covers, and not from a
    // directory encoded again.
    out.cdhash = cdhashOf(out.file.directoryBytes);
    return status::ok;
}

Status StaticCode::create(const std::string& path, std::optional<StaticCode>& out) {
    // Cleared first, so that a failure never leaves an earlier object in out.
    out.reset();
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) {
        return errno == ENOENT || errno == ENOTDIR ? status::staticCodeNotFound : static_cast<Status>(errno);
    }
    std::string real = resolved;
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) return static_cast<Status>(errno);
    if (S_ISDIR(st.st_mode)) {
        out = StaticCode(real);
        return status::ok;
    }
    if (!S_ISREG(st.st_mode)) return status::badObjectFormat;
    std::string macos = parentOf(real);
    std::string contents = parentOf(macos);
    if (nameOf(macos) == "MacOS" && nameOf(contents) == "Contents") {
        std::string bundle = parentOf(contents);
        // "/x/A.app/Contents/MacOS/A" stands for "/x/A.app" only if A is that bundle's main
        // executable; another program in the same folder remains a code object of its own.
        if (mainExecutableOf(bundle) == "Contents/MacOS/" + nameOf(real)) {
            out = StaticCode(bundle);
            return status::ok;
        }
    }
    out = StaticCode(real);
    return status::ok;
}

StaticCode::Validity StaticCode::checkValidity(uint32_t flags, const CodeRequirement* requirement) const {
    StoredSignature sig;
    if (Status s = readStoredSignature(path_, sig); s != status::ok) return {s, {}};
    const CodeDirectory& cd = sig.directory;

    if (cd.adhoc) {
        // An ad hoc seal must carry neither a signature nor certificates; having either
        // contradicts its directory.
        if (!sig.file.signature.empty() || !sig.file.certificates.empty()) return {status::signatureFailed, {}};
    } else {
        const auto& chain = sig.file.certificates;
        // The emptiness test must stay first, since chain.front() is used further on. The team is
        // compared as an optional, so a certificate without an organizational unit fits only a
        // directory without a team.
        if (chain.empty() || sig.file.signature.empty() || !chainIsIntact(chain) ||
            !signatureVerifies(chain.front(), sig.file.directoryBytes, sig.file.signature) ||
            certificateSubjectField(chain.front(), "OU") != cd.teamIdentifier)
            return {status::signatureFailed, {}};
    }

    BundleContents now;
    try {
        now = scanBundle(path_, false);
    } catch (const Error& e) {
        // POSIX errors keep their errno value, so a caller can tell a failed scan from changed
        // contents.
        return {e.domain() == error_domain::posix ? static_cast<Status>(e.code()) : status::badResource, {}};
    }

    Validity result;
    auto note = [&](const char* what, const std::string& rel) { result.details.push_back(std::string(what) + ": " + path_ + "/" + rel); };
    // Both lists of files are in one order: walked side by side, each name
    // is compared once, and the notes come in the order a lookup of each
    // sealed file and then of each file found would give.
    std::vector<const std::string*> added;
    for (auto sealed = cd.files.cbegin(), found = now.files.cbegin(); sealed != cd.files.cend() || found != now.files.cend();) {
        // The end tests guard the dereferences. With a, c sealed and a, b found, a is compared, b
        // is set aside as added and c is noted as missing.
        if (found == now.files.cend() || (sealed != cd.files.cend() && sealed->first < found->first)) {
            note("file missing", sealed->first);
            ++sealed;
        } else if (sealed == cd.files.cend() || found->first < sealed->first) {
            added.push_back(&found->first);
            ++found;
        } else {
            if (!(found->second == sealed->second)) note("file modified", sealed->first);
            ++sealed;
            ++found;
        }
    }
    // Held back until now so that additions follow the missing and modified files.
    for (const std::string* rel : added) note("file added", *rel);
    for (const auto& rel : now.unsupported) note("file added", rel);
    for (const auto& [rel, target] : cd.links) {
        auto it = now.links.find(rel);
        if (it == now.links.end()) {
            note("file missing", rel);
        } else if (it->second != target) {
            note("symbolic link modified", rel);
        }
    }
    for (const auto& [rel, _] : now.links) {
        if (!cd.links.count(rel)) note("file added", rel);
    }
    std::set<std::string> nestedNow(now.nested.begin(), now.nested.end());
    for (const auto& [rel, _] : cd.nested) {
        if (!nestedNow.count(rel)) note("file missing", rel);
    }
    for (const auto& rel : now.nested) {
        if (!cd.nested.count(rel)) note("file added", rel);
    }
    // The comparisons above gather every difference before returning, whereas the stages below
    // stop at the first failure.
    if (!result.details.empty()) {
        result.status = status::badResource;
        return result;
    }

    if (flags & strictValidate) {
        // The links found equal the sealed ones by now, so this judges the sealed targets as well.
        for (const auto& [rel, target] : now.links) {
            if (!linkStaysInside(rel, target)) {
                result.details.push_back("invalid destination for symbolic link in bundle: " + path_ + "/" + rel);
                result.status = status::invalidSymlink;
                return result;
            }
        }
    }

    for (const auto& [rel, sealed] : cd.nested) {
        std::string nestedPath = path_ + "/" + rel;
        StoredSignature inner;
        Status s = readStoredSignature(nestedPath, inner);
        // A nested bundle with an intact signature still fails if it was signed again since,
        // because the outer seal records one particular cdhash.
        bool fits = s == status::ok && inner.cdhash == sealed.cdhash;
        Validity deep;
        // Without checkNestedCode only the nested seal's hash is compared, not the nested files.
        // The requirement is not passed down: it concerns the outer code alone.
        if (fits && (flags & checkNestedCode)) deep = StaticCode(nestedPath).checkValidity(flags);
        if (!fits || deep.status != status::ok) {
            result.status = status::badNestedCode;
            result.details.push_back("In subcomponent: " + nestedPath);
            result.details.insert(result.details.end(), deep.details.begin(), deep.details.end());
            return result;
        }
    }

    if (requirement) {
        RequirementSubject subject{cd.identifier, sig.cdhash, cd.adhoc ? std::vector<std::string>{} : sig.file.certificates};
        if (!requirement->isSatisfiedBy(subject)) result.status = status::requirementFailed;
    }
    return result;
}

Status StaticCode::signingInformation(SigningInformation& out) const {
    out = SigningInformation{};
    StoredSignature sig;
    Status s = readStoredSignature(path_, sig);
    // Being unsigned is an answer here and not a failure: out keeps its defaults, with isSigned
    // false.
    if (s == status::unsignedCode) return status::ok;
    if (s != status::ok) return s;
    const CodeDirectory& cd = sig.directory;
    out.isSigned = true;
    out.identifier = cd.identifier;
    out.teamIdentifier = cd.teamIdentifier;
    out.adhoc = cd.adhoc;
    out.cdhash = sig.cdhash;
    if (!cd.adhoc) {
        out.certificates = sig.file.certificates;
        // A certificate without a common name adds an empty entry, so authorities and certificates
        // keep matching indexes.
        for (const auto& der : out.certificates) out.authorities.push_back(certificateSubjectField(der, "CN").value_or(""));
    }
    out.entitlements = cd.entitlements;
    // For ad hoc code the requirement is built from the identifier and cdhash, and the directory's
    // own field is not used.
    out.designatedRequirement = cd.adhoc ? designatedRequirementFor(cd.identifier, sig.cdhash, {}) : cd.designatedRequirement;
    if (!cd.mainExecutable.empty()) out.mainExecutable = path_ + "/" + cd.mainExecutable;
    out.sealedFileCount = cd.files.size() + cd.links.size();
    std::string name = nameOf(path_);
    // The length test comes before the subtraction and also excludes a folder named just ".app".
    out.isApplication = name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0;
    return status::ok;
}

}  // namespace moorwick::codesigning
