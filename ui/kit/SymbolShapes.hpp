#pragma once
// The shapes of the symbols the data views name beyond the kit's first set
// (chevrons, links, arrows, drives with badges, clocks, eyes...), drawn in
// one colour into a square of the given size.
#include <QColor>

#include <string>

class QPainter;

namespace moorwick::symbol_shapes {

bool isKnown(const std::string& name);
// False when the name is none of these shapes (nothing is drawn).
bool draw(QPainter& painter, const std::string& name, const QColor& color, int size);

}  // namespace moorwick::symbol_shapes
