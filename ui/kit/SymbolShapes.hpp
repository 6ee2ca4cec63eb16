#pragma once
// The shapes of the symbols the data views name beyond the kit's first set
// (chevrons, links, arrows, drives with badges, clocks, eyes...), drawn in
// one colour into a square of the given size.
#include <QColor>

#include <string>

class QPainter;

namespace moorwick::symbol_shapes {

// "chevron.forward", "chevron.backward", "arrow.forward" and "arrow.backward"
// (with any suffix, such as ".circle.fill") point the way text reads: right
// and left from left to right, the other way round from right to left.
// Every other name comes back unchanged.
std::string inReadingDirection(const std::string& name, bool rightToLeft);

bool isKnown(const std::string& name);
// False when the name is none of these shapes (nothing is drawn).
bool draw(QPainter& painter, const std::string& name, const QColor& color, int size);

}  // namespace moorwick::symbol_shapes
