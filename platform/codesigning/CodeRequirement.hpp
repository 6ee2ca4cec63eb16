#pragma once
// Code requirements in their text form: conditions a signed code object must
// meet, such as `identifier "com.example.App" and anchor apple generic and
// certificate leaf[subject.OU] = "TEAM123"`. The forms understood are
// `identifier`, `cdhash H"..."`, `anchor apple [generic]`, `anchor trusted`,
// `certificate <slot> = H"..."` (SHA-1 or SHA-256 of the certificate),
// `certificate <slot>[subject.CN|OU|O] = "..."`, `certificate <slot>[field.<oid>] exists`
// with the slots leaf, root, anchor and a position, joined with `and`, `or`,
// `!` and parentheses; `/* */` comments are skipped.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moorwick::codesigning {

// What a requirement is evaluated against.
struct RequirementSubject {
    std::string identifier;
    std::string cdhash;
    std::vector<std::string> chain;  // DER, the signer first; empty when ad hoc
};

class CodeRequirement {
public:
    // nullopt when the text is not a requirement this form understands.
    static std::optional<CodeRequirement> parse(const std::string& text);

    bool isSatisfiedBy(const RequirementSubject& subject) const;
    const std::string& text() const { return text_; }

    struct Node;

private:
    std::shared_ptr<const Node> root_;
    std::string text_;
};

// The designated requirement a signer records: the code directory hash for
// ad-hoc code; the identifier, the anchor and the team (or else the signer's
// certificate hash) for code signed by an authority.
std::string designatedRequirementFor(const std::string& identifier, const std::string& cdhash,
                                     const std::vector<std::string>& chain);

}  // namespace moorwick::codesigning
