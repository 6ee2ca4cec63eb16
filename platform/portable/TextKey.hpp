#pragma once
// Marks a Chinese interface text that is translated later, where it is shown:
// an entry of a table of texts, a text a function returns for its caller to
// translate, a text a record keeps. The text passes unchanged; the marking is
// what lets the key finder of the translation tables see it, so that every
// language's table must hold it.
namespace moorwick {

constexpr const char* textKey(const char* chineseSource) { return chineseSource; }

}  // namespace moorwick
