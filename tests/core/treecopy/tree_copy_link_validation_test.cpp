/*
 * Checks which symbolic links may move with their tree, using links given as text. Table rows go
 * through refusal, which turns the outcome into a path or an empty string, while the other tests
 * call projectedResolution directly for loops, dot segments and links on disk. The links of the
 * rows are never made on disk; outside the tree real ones are followed.
 */
#include "core/fs/TreeCopyError.hpp"
#include "core/treecopy/TreeCopyLinkValidation.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Link = TreeCopyLinkValidation::Link;

namespace {

// Empty when every link keeps its target, else the path the error names.
std::string refusal(const std::vector<Link>& links, const std::string& source, const std::string& destination,
                    const std::vector<std::string>& excluded = {}) {
    try {
        TreeCopyLinkValidation::validateLinks(links, excluded, source, destination);
        return {};
    } catch (const TreeCopyError& e) {
        EXPECT_EQ(e.errorCase(), TreeCopyError::Case::relativeLinkChangesTarget);
        return e.path();
    }
}

}  // namespace

TEST(TreeCopyLinkValidation, RelativeLinksKeepOrChangeTheirTargetsAfterTheMove) {
    TempDir dir;
    ::mkdir((dir / "p").c_str(), 0755), ::mkdir((dir / "q").c_str(), 0755), ::mkdir((dir / "p/tree").c_str(), 0755);
    const std::string source = dir / "p/tree";
    struct Case {
        const char* name;
        std::vector<Link> links;
        std::string destination;
        std::vector<std::string> excluded;
        std::string refused;
    };
    // What counts is where a link points before and after the move. From p/tree, ../neighbour
    // means p/neighbour; from q/moved it would mean q/neighbour and is refused, while from p/moved
    // it stays the same. A link to an excluded entry is refused, unless its path still leads to
    // the old place.
    const std::vector<Case> cases = {
        {"sibling folder inside", {{"a/link", "../b"}}, dir / "q/moved", {}, ""},
        {"climbs one level to the top", {{"a/b/link", "../top"}}, dir / "q/moved", {}, ""},
        {"to the tree's own root", {{"a/link", ".."}}, dir / "q/moved", {}, ""},
        {"sibling of the tree, other parent", {{"link", "../neighbour"}}, dir / "q/moved", {}, "link"},
        {"sibling of the tree, same parent", {{"link", "../neighbour"}}, dir / "p/moved", {}, ""},
        {"absolute into the tree", {{"link", source + "/a"}}, dir / "q/moved", {}, ""},
        {"into an excluded entry", {{"a/link", "../cache/x"}}, dir / "q/moved", {"cache"}, "a/link"},
        {"excluded entry named through the tree", {{"link", "../tree/cache"}}, dir / "q/tree", {"cache"}, "link"},
        {"excluded entry, same absolute place", {{"link", "../../p/tree/cache"}}, dir / "p/other", {"cache"}, ""},
        {"through a recorded link", {{"a/link", "../b/inner"}, {"b", "c"}}, dir / "q/moved", {}, ""},
        {"recorded link leading out", {{"a/link", "../b/x"}, {"b", "../elsewhere"}}, dir / "q/moved", {}, "a/link"},
        {"above the file system root", {{"link", "../../../../../../../../../.."}}, dir / "q/moved", {}, ""},
        {"no links at all", {}, dir / "q/moved", {}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.links, source, c.destination, c.excluded), c.refused) << c.name;
}

TEST(TreeCopyLinkValidation, RecordedLinksThatLoopFailAfterFortyHops) {
    TempDir dir;
    const std::string source = dir / "tree";
    // Resolution goes from a to b and back without reaching a name that is no link, so only the
    // hop limit ends it.
    std::unordered_map<std::string, std::string> links = {{"a", "b"}, {"b", "a"}};
    try {
        TreeCopyLinkValidation::projectedResolution(source + "/a", source, links, 0);
        ADD_FAILURE() << "a loop of links has no end";
    } catch (const TreeCopyError& e) {
        EXPECT_EQ(e.errorCase(), TreeCopyError::Case::relativeLinkChangesTarget);
    }
    EXPECT_FALSE(refusal({{"a", "b"}, {"b", "a"}}, source, dir / "moved").empty());
    // The parent of the root is the root, and y is cancelled by the dots after it, which leaves
    // /x.
    EXPECT_EQ(TreeCopyLinkValidation::projectedResolution("/../x/./y/..", "/nowhere", {}, 0), "/x");
}

TEST(TreeCopyLinkValidation, OutsideTheTreeTheDiskDecides) {
    TempDir dir;
    ::mkdir((dir / "real").c_str(), 0755), ::mkdir((dir / "p").c_str(), 0755);
    ::symlink((dir / "real").c_str(), (dir / "p/shortcut").c_str());
    // No recorded links are passed, so shortcut can be followed only by reading the disk. The file
    // below it does not exist, and its name is kept.
    const std::string resolved =
        TreeCopyLinkValidation::projectedResolution(dir / "p/shortcut/file", dir / "p/tree", {}, 0);
    // The temporary folder may itself lie behind a link, so the expected path is resolved too.
    char real[PATH_MAX];
    ASSERT_TRUE(::realpath((dir / "real").c_str(), real));
    EXPECT_EQ(resolved, std::string(real) + "/file");
}
