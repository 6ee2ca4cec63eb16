// Stand-in for the code signing tool, for the forms the program runs:
//   codesign -d[v...] [-r-] [--entitlements - [--xml]] PATH     display (on standard error)
//   codesign -s IDENTITY|- [-f] [--deep] [--entitlements FILE]
//            [--preserve-metadata=entitlements,...] [-i ID] [-v] PATH...
//   codesign -v|--verify [--deep] [--strict] [-v...] [-R REQUIREMENT] PATH...
//   codesign --remove-signature PATH...
// Exit status: 0 success, 1 failure, 2 usage, 3 a requirement not met.
// IDENTITY is the common name of a certificate (or a part of it, or its
// SHA-1) among the identities of MOORWICK_CODESIGN_IDENTITIES, by default
// those the build's test authority made.
#include "platform/portable/Error.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/codesigning/CodeRequirement.hpp"
#include "platform/codesigning/CodeSigning.hpp"
#include "platform/codesigning/SigningCertificates.hpp"
#include "platform/codesigning/StaticCode.hpp"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <optional>
#include <string>
#include <vector>

using namespace moorwick;
using namespace moorwick::codesigning;

#ifndef MOORWICK_DEFAULT_SIGNING_IDENTITIES
// Used by findIdentity only when the environment names no folder.
#define MOORWICK_DEFAULT_SIGNING_IDENTITIES ""
#endif

namespace {

// none means that no operation has been chosen yet; parse never returns it.
enum class Operation { none, display, sign, verify, remove };

struct Options {
    Operation op = Operation::none;
    int verbose = 0;
    bool force = false, deep = false, strict = false, xml = false;
    bool displayRequirements = false, displayEntitlements = false;
    std::string identity;
    // Left unset when the option is absent, so that "not given" stays apart from any text that was
    // given.
    std::optional<std::string> testRequirement, entitlementsFile, identifier;
    bool preserveEntitlements = false;
    std::vector<std::string> paths;
};

// Never returns, which lets value and setOperation call it without handling what follows.
[[noreturn]] void usage() {
    std::fputs("Usage: codesign -s identity [-fv*] [-o flags] [-r reqs] [-i ident] path ... # sign\n"
               "       codesign -v [-v*] [-R=<req string>|-R <req file path>] path|[+]pid ... # verify\n"
               "       codesign -d [options] path ... # display contents\n",
               stderr);
    std::exit(2);
}

// The same operation may be named twice, but two different ones, such as -d with -s, end in the
// usage text and status 2.
void setOperation(Options& o, Operation op) {
    if (o.op != Operation::none && o.op != op) usage();
    o.op = op;
}

Options parse(int argc, char** argv) {
    Options o;
    // A short -v can mean "verify" or "more detail", and which one depends on options that may
    // follow. They are only counted here and settled after the loop.
    int verifyFlags = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the text attached to the option, else the next argument, and moves i past it so
        // the loop does not read it again as a path. An attached but empty value, as in
        // "--identifier=", also takes the next argument.
        auto value = [&](const std::string& inline_) -> std::string {
            if (!inline_.empty()) return inline_;
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--") {
            // After a bare "--" the rest are paths, even those that begin with a dash.
            for (++i; i < argc; ++i) o.paths.push_back(argv[i]);
        } else if (a.rfind("--", 0) == 0) {
            std::string name = a.substr(2), arg;
            // Splits at the first equals sign, so the value may contain others.
            if (auto eq = name.find('='); eq != std::string::npos) {
                arg = name.substr(eq + 1);
                name = name.substr(0, eq);
            }
            if (name == "display") setOperation(o, Operation::display);
            else if (name == "sign") setOperation(o, Operation::sign), o.identity = value(arg);
            else if (name == "verify") setOperation(o, Operation::verify);
            else if (name == "remove-signature") setOperation(o, Operation::remove);
            else if (name == "force") o.force = true;
            else if (name == "deep") o.deep = true;
            else if (name == "strict") o.strict = true;
            else if (name == "xml") o.xml = true;
            else if (name == "verbose") o.verbose += arg.empty() ? 1 : std::atoi(arg.c_str());
            else if (name == "test-requirement") o.testRequirement = value(arg);
            else if (name == "identifier") o.identifier = value(arg);
            else if (name == "requirements") value(arg), o.displayRequirements = true;
            else if (name == "entitlements") {
                // One option serves two operations: "-" and ":-" ask display to print the
                // entitlements, and anything else is the file to sign with.
                std::string v = value(arg);
                if (v == "-" || v == ":-") o.displayEntitlements = true, o.xml = o.xml || v == ":-";
                else o.entitlementsFile = v;
            } else if (name == "preserve-metadata") {
                // Of the listed kinds only entitlements has an effect; the others are accepted and
                // dropped.
                o.preserveEntitlements = value(arg).find("entitlements") != std::string::npos;
            } else if (name == "timestamp" || name == "all-architectures" || name == "generate-entitlement-der") {
            } else if (name == "options" || name == "prefix" || name == "keychain" || name == "arch") {
                // The value has no effect but must still be consumed, or it would be taken for a
                // path.
                value(arg);
            } else {
                usage();
            }
        } else if (a.size() > 1 && a[0] == '-') {
            // Short options can be joined: "-dvvv" is display with three v's.
            for (size_t k = 1; k < a.size(); ++k) {
                char c = a[k];
                std::string rest = a.substr(k + 1);
                if (c == 'd') setOperation(o, Operation::display);
                else if (c == 'v') ++verifyFlags;
                else if (c == 'f') o.force = true;
                else if (c == 's' || c == 'R' || c == 'i' || c == 'o' || c == 'a' || c == 'r') {
                    // A letter with a value takes the rest of the group, or the next argument if
                    // nothing is left: "-fsName" and "-fs Name" both sign as Name. The break below
                    // keeps the value's letters from being read as options.
                    std::string v = value(rest);
                    if (c == 's') setOperation(o, Operation::sign), o.identity = v;
                    // The leading equals sign marks requirement text and is not part of it;
                    // without one the value stays as written.
                    if (c == 'R') o.testRequirement = v.rfind("=", 0) == 0 ? v.substr(1) : v;
                    if (c == 'i') o.identifier = v;
                    if (c == 'r') o.displayRequirements = true;
                    break;
                } else {
                    usage();
                }
            }
        } else {
            // A lone "-" also ends up here, unless an option such as -s has already taken it as
            // its value.
            o.paths.push_back(a);
        }
    }
    // With no operation named, the first -v means verify and only the others add detail: "-v"
    // gives verbose 0 and "-vv" gives 1. With one named they all add detail, so "-dvvv" gives 3.
    if (o.op == Operation::none && verifyFlags > 0) {
        o.op = Operation::verify;
        --verifyFlags;
    }
    o.verbose += verifyFlags;
    if (o.op == Operation::none || o.paths.empty()) usage();
    return o;
}

// Only prints, and neither ends the program nor sets a status. The notes on successful signing and
// verifying go through it too.
void fail(const std::string& path, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), message.c_str());
}

// An identity is a pair of files with a common stem, <stem>.key.pem and <stem>.chain.pem. The
// first match wins in the order readdir gives, which is not sorted, so the wanted text should fit
// one identity only.
std::optional<SigningIdentity> findIdentity(const std::string& wanted) {
    const char* env = std::getenv("MOORWICK_CODESIGN_IDENTITIES");
    std::string folder = env && *env ? env : MOORWICK_DEFAULT_SIGNING_IDENTITIES;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        std::string n = e->d_name;
        // The suffix has 10 characters, and a longer name is required so that the stem is not
        // empty: "leaf.chain.pem" gives "leaf".
        if (n.size() > 10 && n.compare(n.size() - 10, 10, ".chain.pem") == 0) names.push_back(n.substr(0, n.size() - 10));
    }
    ::closedir(dir);
    for (const auto& n : names) {
        // A pair that fails to load with an Error is passed over, so one bad file does not hide
        // the other identities.
        try {
            auto identity = SigningIdentity::load(folder + "/" + n + ".key.pem", folder + "/" + n + ".chain.pem");
            std::string cn = identity.commonName();
            // Any part of the common name will do, while the SHA-1 of the chain's first
            // certificate must match in full.
            if (cn == wanted || cn.find(wanted) != std::string::npos ||
                certificateSha1(identity.chain().front()) == wanted)
                return identity;
        } catch (const Error&) {
        }
    }
    return std::nullopt;
}

int display(const Options& o, const std::string& path) {
    std::optional<StaticCode> code;
    Status s = StaticCode::create(path, code);
    StaticCode::SigningInformation info;
    // code is empty when create fails, so it is used only after a good status.
    if (s == status::ok) s = code->signingInformation(info);
    if (s != status::ok) {
        fail(path, statusMessage(s));
        return 1;
    }
    if (!info.isSigned) {
        fail(path, statusMessage(status::unsignedCode));
        return 1;
    }
    std::string executable = info.mainExecutable.empty() ? code->path() : info.mainExecutable;
    // The description goes to the error output, and only requirements and entitlements go to
    // standard output, so a caller can capture those by themselves.
    std::fprintf(stderr, "Executable=%s\n", executable.c_str());
    // Detail grows in steps: 1 adds this block, 2 the authorities and 3 the CDHash.
    if (o.verbose >= 1) {
        std::fprintf(stderr, "Identifier=%s\n", info.identifier.c_str());
        std::fprintf(stderr, "Format=%s with generic\n", info.isApplication ? "app bundle" : "bundle");
        // The size is worked out from the file count, not measured: 10 sealed files give 10 * 32 +
        // 88 = 408.
        std::fprintf(stderr, "CodeDirectory v=20400 size=%zu flags=%s hashes=%zu+2 location=embedded\n",
                     info.sealedFileCount * 32 + 88, info.adhoc ? "0x2(adhoc)" : "0x0(none)", info.sealedFileCount);
        if (o.verbose >= 3) std::fprintf(stderr, "CDHash=%s\n", info.cdhash.c_str());
        if (info.adhoc) {
            std::fputs("Signature=adhoc\n", stderr);
        } else {
            // The certificates' DER lengths plus a fixed 72: two of 500 bytes print as 1072.
            size_t size = 0;
            for (const auto& der : info.certificates) size += der.size();
            std::fprintf(stderr, "Signature size=%zu\n", size + 72);
            if (o.verbose >= 2) {
                for (const auto& name : info.authorities) std::fprintf(stderr, "Authority=%s\n", name.c_str());
            }
        }
        std::fputs("Info.plist entries=0\n", stderr);
        // Scripts read this line. The bench's sealAgain takes the team from it and stops at "not
        // set".
        std::fprintf(stderr, "TeamIdentifier=%s\n", info.teamIdentifier ? info.teamIdentifier->c_str() : "not set");
        std::fprintf(stderr, "Sealed Resources version=2 rules=13 files=%zu\n", info.sealedFileCount);
        std::fprintf(stderr, "Internal requirements count=%d size=%zu\n", info.adhoc ? 0 : 1,
                     info.adhoc ? size_t{12} : info.designatedRequirement.size() + 20);
    }
    if (o.displayRequirements) {
        std::printf("%sdesignated => %s\n", info.adhoc ? "# " : "", info.designatedRequirement.c_str());
    }
    if (o.displayEntitlements && info.entitlements) {
        std::fputs(info.entitlements->serialize(plist::Format::xml).c_str(), stdout);
    }
    return 0;
}

int sign(const Options& o, const std::string& path, const SigningIdentity* identity) {
    SigningRequest request;
    // Null when the command line gave "-" as the identity. For a name that is not found main has
    // already ended, so null never stands for a failed search.
    request.identity = identity;
    request.force = o.force;
    request.deep = o.deep;
    request.preserveEntitlements = o.preserveEntitlements;
    request.identifier = o.identifier;
    try {
        if (o.entitlementsFile) request.entitlements = plist::Value::readFile(*o.entitlementsFile);
        auto outcome = signCode(path, request);
        if (outcome.replacedExisting) fail(path, "replacing existing signature");
        if (o.verbose >= 1) fail(path, "signed bundle with generic");
        return 0;
    } catch (const SigningFailure& e) {
        fail(path, e.what());
        if (!e.subcomponent.empty()) std::fprintf(stderr, "In subcomponent: %s\n", e.subcomponent.c_str());
        return 1;
    } catch (const Error& e) {
        fail(path, e.description());
        return 1;
    }
}

int verify(const Options& o, const std::string& path, const std::optional<CodeRequirement>& requirement) {
    std::optional<StaticCode> code;
    Status s = StaticCode::create(path, code);
    if (s != status::ok) {
        fail(path, statusMessage(s));
        return 1;
    }
    // Nested code and strict rules are checked only when asked for, but every architecture is
    // checked each time.
    uint32_t flags = StaticCode::checkAllArchitectures | (o.deep ? StaticCode::checkNestedCode : 0) |
                     (o.strict ? StaticCode::strictValidate : 0);
    auto validity = code->checkValidity(flags, requirement ? &*requirement : nullptr);
    // Tested before the general failure below, which would turn status 3 into 1.
    if (validity.status == status::requirementFailed) {
        fail(path, "test-requirement: code failed to satisfy specified code requirement(s)");
        return 3;
    }
    if (validity.status != status::ok) {
        fail(path, statusMessage(validity.status));
        for (const auto& line : validity.details) std::fprintf(stderr, "%s\n", line.c_str());
        return 1;
    }
    // The designated requirement is looked at only from verbose 1. So "-vv" can answer 3 for code
    // for which "-v" answers 0.
    if (o.verbose >= 1) {
        fail(path, "valid on disk");
        StaticCode::SigningInformation info;
        code->signingInformation(info);
        auto designated = CodeRequirement::parse(info.designatedRequirement);
        // A designated requirement that does not parse counts as not satisfied.
        bool satisfies = designated && code->checkValidity(0, &*designated).status == status::ok;
        fail(path, satisfies ? "satisfies its Designated Requirement" : "does not satisfy its Designated Requirement");
        if (!satisfies) return 3;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    std::optional<SigningIdentity> identity;
    // The identity is looked up once, before any path is touched, so an unknown name leaves every
    // bundle as it was.
    if (o.op == Operation::sign && o.identity != "-") {
        identity = findIdentity(o.identity);
        if (!identity) {
            std::fprintf(stderr, "%s: no identity found\n", o.identity.c_str());
            return 1;
        }
    }
    std::optional<CodeRequirement> requirement;
    if (o.testRequirement) {
        // Parsed before the loop, so a malformed requirement ends the run before any path is
        // checked.
        requirement = CodeRequirement::parse(*o.testRequirement);
        if (!requirement) {
            std::fprintf(stderr, "%s: invalid requirement\n", o.testRequirement->c_str());
            return 1;
        }
    }
    int result = 0;
    for (const auto& path : o.paths) {
        int r = 0;
        switch (o.op) {
            case Operation::display: r = display(o, path); break;
            case Operation::sign: r = sign(o, path, identity ? &*identity : nullptr); break;
            case Operation::verify: r = verify(o, path, requirement); break;
            case Operation::remove:
                // removeSignature reports failure by throwing, unlike the three functions above,
                // which return a status. Catching here lets the remaining paths still be handled.
                try {
                    removeSignature(path);
                } catch (const Error& e) {
                    fail(path, e.description());
                    r = 1;
                } catch (const SigningFailure& e) {
                    fail(path, e.what());
                    r = 1;
                }
                break;
            // parse has already refused this case.
            case Operation::none: usage();
        }
        // Every path is handled even after a failure, and the first status other than 0 is kept:
        // results of 0, 3 and 1 exit with 3.
        if (r != 0 && result == 0) result = r;
    }
    return result;
}
