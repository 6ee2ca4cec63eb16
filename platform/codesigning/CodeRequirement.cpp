/*
 * Turns the text of a code requirement into a tree of conditions and tests that tree against a
 * signed object's identifier, code-directory hash and certificate chain. The text is first cut
 * into tokens, from which a recursive-descent parser builds nodes that stay constant once parsed.
 * Wrong syntax travels as an exception private to these functions and leaves parse as an empty
 * optional. In the other direction, designatedRequirementFor writes text in the same grammar, so
 * its quoting and the tokenizer's unquoting have to change together.
 */
#include "platform/codesigning/CodeRequirement.hpp"

#include "platform/portable/AsciiCase.hpp"
#include "platform/codesigning/SigningCertificates.hpp"

#include <cctype>
#include <stdexcept>

namespace moorwick::codesigning {

// Which members count depends on `kind`: the connectives use `children`, the certificate kinds use
// `slot`, and `field` holds a subject field name or an extension's identifier, with the `subject.`
// or `field.` prefix cut off.
struct CodeRequirement::Node {
    enum class Kind { all, any, negation, identifier, cdhash, anchor, certificateHash, certificateField, extension };
    Kind kind = Kind::all;
    std::vector<std::shared_ptr<const Node>> children;
    int slot = 0;  // negative counts from the root
    std::string field;
    std::string value;
};

namespace {

using Node = CodeRequirement::Node;
using NodePtr = std::shared_ptr<const Node>;

std::shared_ptr<Node> makeNode(Node::Kind kind, std::vector<NodePtr> children = {}) {
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->children = std::move(children);
    return node;
}

struct Token {
    enum class Type { word, string, hex, symbol, end } type;
    std::string text;
};

struct SyntaxError : std::runtime_error {
    SyntaxError() : std::runtime_error("requirement syntax") {}
};

// The list always finishes with an end token, even for empty text; the parser relies on it to look
// ahead without a bounds check.
std::vector<Token> tokenize(const std::string& s) {
    std::vector<Token> out;
    size_t i = 0;
    // Dots and hyphens belong to words, so `subject.OU`, an unquoted `com.example.App` and the
    // slot `-1` are one token each.
    auto isWordChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '$';
    };
    while (i < s.size()) {
        char c = s[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (s.compare(i, 2, "/*") == 0) {
            auto end = s.find("*/", i + 2);
            if (end == std::string::npos) throw SyntaxError();
            i = end + 2;
        } else if (c == '"' || ((c == 'H' || c == 'h') && i + 1 < s.size() && s[i + 1] == '"')) {
            // This branch has to come before the word branch: H is a word character too, and
            // `H"ab"` would otherwise split into a word and a string.
            bool hex = c != '"';
            i += hex ? 2 : 1;
            std::string text;
            for (;; ++i) {
                if (i >= s.size()) throw SyntaxError();
                // A backslash takes the following character literally, so `"a\"b"` gives a"b. Text
                // that ends before the closing quote is a syntax error.
                if (s[i] == '\\' && i + 1 < s.size()) {
                    text += s[++i];
                } else if (s[i] == '"') {
                    ++i;
                    break;
                } else {
                    text += s[i];
                }
            }
            // Hexadecimal text is lowercased here, once, so evaluation can compare it directly;
            // strings keep their case.
            out.push_back({hex ? Token::Type::hex : Token::Type::string, hex ? ascii_case::lowercased(text) : text});
        } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '=' || c == '!') {
            out.push_back({Token::Type::symbol, std::string(1, c)});
            ++i;
        } else if (isWordChar(c)) {
            size_t start = i;
            while (i < s.size() && isWordChar(s[i])) ++i;
            out.push_back({Token::Type::word, s.substr(start, i - start)});
        } else {
            throw SyntaxError();
        }
    }
    out.push_back({Token::Type::end, {}});
    return out;
}

// Each precedence level is one method calling the next tighter one: disjunction, conjunction,
// unary, primary. `a or b and c` therefore becomes any(a, all(b, c)), and parentheses start again
// at disjunction.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    NodePtr parseAll() {
        auto node = disjunction();
        // Leftover tokens make the whole text invalid, so `identifier a b` is refused instead of
        // being read as `identifier a`.
        if (peek().type != Token::Type::end) throw SyntaxError();
        return node;
    }

private:
    const Token& peek() const { return tokens_[pos_]; }
    // The position stops at the end token, however often this is called, which keeps peek() in
    // range.
    Token next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }
    bool acceptWord(const char* w) {
        if (peek().type == Token::Type::word && peek().text == w) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool acceptSymbol(const char* s) {
        if (peek().type == Token::Type::symbol && peek().text == s) {
            ++pos_;
            return true;
        }
        return false;
    }
    void expectSymbol(const char* s) {
        if (!acceptSymbol(s)) throw SyntaxError();
    }
    std::string stringValue() {
        Token t = next();
        if (t.type != Token::Type::string && t.type != Token::Type::word) throw SyntaxError();
        return t.text;
    }
    std::string hexValue() {
        Token t = next();
        if (t.type != Token::Type::hex || t.text.empty()) throw SyntaxError();
        for (char c : t.text) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) throw SyntaxError();
        }
        return t.text;
    }

    NodePtr disjunction() {
        auto first = conjunction();
        // A single operand is returned without a wrapper, so an `any` node from the parser has at
        // least two children; conjunction does the same for `all`.
        if (!(peek().type == Token::Type::word && peek().text == "or")) return first;
        auto node = makeNode(Node::Kind::any, {first});
        while (acceptWord("or")) node->children.push_back(conjunction());
        return node;
    }
    NodePtr conjunction() {
        auto first = unary();
        if (!(peek().type == Token::Type::word && peek().text == "and")) return first;
        auto node = makeNode(Node::Kind::all, {first});
        while (acceptWord("and")) node->children.push_back(unary());
        return node;
    }
    NodePtr unary() {
        // Negation takes just the next unary term: `! a and b` means (not a) and b.
        if (acceptSymbol("!")) return makeNode(Node::Kind::negation, {unary()});
        if (acceptSymbol("(")) {
            auto inner = disjunction();
            expectSymbol(")");
            return inner;
        }
        return primary();
    }
    int slot() {
        Token t = next();
        if (t.type != Token::Type::word) throw SyntaxError();
        if (t.text == "leaf") return 0;
        if (t.text == "root" || t.text == "anchor") return -1;
        try {
            size_t used = 0;
            int n = std::stoi(t.text, &used);
            // The whole word must be a number: for `1x` stoi uses one of two characters, which is
            // refused. This SyntaxError is a runtime_error and passes the handler below, which
            // translates stoi's own logic_error exceptions.
            if (used != t.text.size()) throw SyntaxError();
            return n;
        } catch (const std::logic_error&) {
            throw SyntaxError();
        }
    }
    NodePtr primary() {
        auto node = makeNode(Node::Kind::identifier);
        if (acceptWord("identifier")) {
            acceptSymbol("=");
            node->value = stringValue();
        } else if (acceptWord("cdhash")) {
            node->kind = Node::Kind::cdhash;
            node->value = hexValue();
        } else if (acceptWord("anchor")) {
            node->kind = Node::Kind::anchor;
            // `apple`, `apple generic` and `trusted` all give the same node, so evaluation does
            // not distinguish them.
            if (acceptWord("apple")) {
                acceptWord("generic");
            } else if (!acceptWord("trusted")) {
                throw SyntaxError();
            }
        } else if (acceptWord("certificate") || acceptWord("cert")) {
            node->slot = slot();
            if (acceptSymbol("[")) {
                Token field = next();
                if (field.type != Token::Type::word) throw SyntaxError();
                expectSymbol("]");
                if (field.text.rfind("field.", 0) == 0) {
                    node->kind = Node::Kind::extension;
                    node->field = field.text.substr(6);
                    if (!acceptWord("exists")) throw SyntaxError();
                } else if (field.text.rfind("subject.", 0) == 0) {
                    node->kind = Node::Kind::certificateField;
                    node->field = field.text.substr(8);
                    if (node->field != "CN" && node->field != "OU" && node->field != "O" && node->field != "C")
                        throw SyntaxError();
                    expectSymbol("=");
                    node->value = stringValue();
                } else {
                    throw SyntaxError();
                }
            } else {
                node->kind = Node::Kind::certificateHash;
                expectSymbol("=");
                node->value = hexValue();
            }
        } else {
            throw SyntaxError();
        }
        return node;
    }

    std::vector<Token> tokens_;
    size_t pos_ = 0;
};

// Negative slots count back from the end: in a chain of three, -1 gives index 2, the last
// certificate, while -4 gives -1 and so nullptr. The pointer refers into the subject's chain and
// is valid only as long as that is.
const std::string* certificateAt(const RequirementSubject& s, int slot) {
    int n = static_cast<int>(s.chain.size());
    int index = slot < 0 ? n + slot : slot;
    if (index < 0 || index >= n) return nullptr;
    return &s.chain[static_cast<size_t>(index)];
}

// A condition on a certificate the chain lacks is false, not an error, so its negation is true.
// `all` and `any` stop at the first child that decides the result.
bool evaluate(const Node& node, const RequirementSubject& s) {
    switch (node.kind) {
        case Node::Kind::all:
            for (const auto& c : node.children) {
                if (!evaluate(*c, s)) return false;
            }
            return true;
        case Node::Kind::any:
            for (const auto& c : node.children) {
                if (evaluate(*c, s)) return true;
            }
            return false;
        case Node::Kind::negation: return !evaluate(*node.children.front(), s);
        case Node::Kind::identifier: return s.identifier == node.value;
        case Node::Kind::cdhash: return !s.cdhash.empty() && ascii_case::lowercased(s.cdhash) == node.value;
        case Node::Kind::anchor: return !s.chain.empty() && chainIsAnchored(s.chain);
        case Node::Kind::certificateHash: {
            const auto* cert = certificateAt(s, node.slot);
            if (!cert) return false;
            // The length of the written hash picks the algorithm: 40 digits are the 20 bytes of a
            // SHA-1, and any other length is compared with the SHA-256.
            return node.value == (node.value.size() == 40 ? certificateSha1(*cert) : certificateSha256(*cert));
        }
        case Node::Kind::certificateField: {
            const auto* cert = certificateAt(s, node.slot);
            return cert && certificateSubjectField(*cert, node.field) == node.value;
        }
        case Node::Kind::extension: {
            const auto* cert = certificateAt(s, node.slot);
            return cert && certificateHasExtension(*cert, node.field);
        }
    }
    return false;
}

// The inverse of the tokenizer's unescaping: a"b is written as `"a\"b"` and reads back unchanged,
// so a quote in an identifier cannot end the string early.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// Only syntax errors become nullopt; other exceptions, such as failed allocation, reach the
// caller. The text is kept exactly as given, comments included.
std::optional<CodeRequirement> CodeRequirement::parse(const std::string& text) {
    try {
        CodeRequirement r;
        r.root_ = Parser(tokenize(text)).parseAll();
        r.text_ = text;
        return r;
    } catch (const SyntaxError&) {
        return std::nullopt;
    }
}

bool CodeRequirement::isSatisfiedBy(const RequirementSubject& subject) const {
    // A default-constructed requirement has no tree and is satisfied by nothing.
    return root_ && evaluate(*root_, subject);
}

std::string designatedRequirementFor(const std::string& identifier, const std::string& cdhash,
                                     const std::vector<std::string>& chain) {
    // Without certificates only the exact code can be named, so any change to the sealed directory
    // gives an object that no longer meets this requirement.
    if (chain.empty()) return "cdhash H\"" + cdhash + "\"";
    std::string text = "identifier " + quoted(identifier) + " and anchor apple generic";
    if (auto team = certificateSubjectField(chain.front(), "OU"); team && !team->empty())
        return text + " and certificate leaf[subject.OU] = " + quoted(*team);
    // With no team to name, the requirement is tied to this one leaf certificate; code signed with
    // a different leaf does not satisfy it.
    return text + " and certificate leaf = H\"" + certificateSha256(chain.front()) + "\"";
}

}  // namespace moorwick::codesigning
