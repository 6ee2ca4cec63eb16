#pragma once
// The error of the verified tree copy, with the user-visible text of each case
// and the path it names (relative or absolute, as the thrower passes it).
#include "platform/portable/Error.hpp"

#include <string>

namespace moorwick {

class TreeCopyError : public Error {
public:
    enum class Case {
        unsafeLayout = 1,
        destinationExists,
        unsupportedNode,
        unsupportedMetadata,
        mountBoundary,
        ownershipDisabled,
        hardlinkOutsideSelection,
        relativeLinkChangesTarget,
        sourceChanged,
        verificationFailed,
        // A removal kept the file: the system says a process has it open for
        // writing, or cannot say that none has.
        heldForWriting,
        writersUnknown,
    };
    static constexpr const char* domain = "Moorwick.TreeCopyError";

    static TreeCopyError unsafeLayout(std::string path) { return {Case::unsafeLayout, std::move(path)}; }
    static TreeCopyError destinationExists(std::string path) { return {Case::destinationExists, std::move(path)}; }
    static TreeCopyError unsupportedNode(std::string path, std::string details) {
        return {Case::unsupportedNode, std::move(path), std::move(details)};
    }
    static TreeCopyError unsupportedMetadata(std::string path, std::string details) {
        return {Case::unsupportedMetadata, std::move(path), std::move(details)};
    }
    static TreeCopyError mountBoundary(std::string path) { return {Case::mountBoundary, std::move(path)}; }
    static TreeCopyError ownershipDisabled(std::string path) { return {Case::ownershipDisabled, std::move(path)}; }
    static TreeCopyError hardlinkOutsideSelection(std::string path) {
        return {Case::hardlinkOutsideSelection, std::move(path)};
    }
    static TreeCopyError relativeLinkChangesTarget(std::string path) {
        return {Case::relativeLinkChangesTarget, std::move(path)};
    }
    static TreeCopyError sourceChanged(std::string path) { return {Case::sourceChanged, std::move(path)}; }
    static TreeCopyError verificationFailed(std::string path) { return {Case::verificationFailed, std::move(path)}; }
    static TreeCopyError heldForWriting(std::string path) { return {Case::heldForWriting, std::move(path)}; }
    static TreeCopyError writersUnknown(std::string path) { return {Case::writersUnknown, std::move(path)}; }

    Case errorCase() const { return case_; }
    const std::string& path() const { return path_; }
    const std::string& details() const { return details_; }

    // The translated case text with the path, then a blank line and the
    // details when there are any (node and metadata cases only).
    std::string errorDescription() const override;
    // For the node and metadata cases: the same case with `context` put in
    // front of the details. Every other case is returned unchanged.
    TreeCopyError addingCopyContext(const std::string& context) const;
    // For a changed or unverified source whose operation was then withdrawn
    // whole (nothing of it left, the data as it was in use): the same case
    // saying so. Every other case is returned unchanged.
    TreeCopyError withdrawn() const;

    static const char* text(Case c);

private:
    TreeCopyError(Case c, std::string path, std::string details = {}, const char* text = nullptr);
    Case case_;
    std::string path_;
    std::string details_;
};

}  // namespace moorwick
