/*
 * Builds a minimal application bundle on disk: a Contents folder, an XML property list and an icon
 * painted at run time. makeApplication creates the folders first, because the writing helper opens
 * files without making their parents. The icon takes two steps, a PNG drawn in memory and then an
 * icns container wrapped around its bytes. The tile's colour comes from a hash of the identifier
 * and its letter from the bundle name, so the same arguments give the same colour and letter in
 * each run.
 */
#include "tools/screens/SampleApplications.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdint>
#include <stdexcept>

namespace moorwick::screen_samples {
namespace {

// FNV-1a in 32 bits. The product is meant to wrap, and unsigned char keeps bytes above 127 from
// spreading their sign into the upper bits.
uint32_t fnv1a(const std::string& text) {
    uint32_t hash = 2166136261u;
    for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
    return hash;
}

// A rounded tile in a colour of the application's own with its initial in
// white, as a PNG of 256 pixels.
QByteArray iconPNG(const std::string& bundleName, const std::string& identifier) {
    const int side = 256;
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const uint32_t hash = fnv1a(identifier);
    // The remainder is a hue from 0 to 359; saturation and value stay fixed, so applications
    // differ in hue alone.
    const QColor base = QColor::fromHsv(static_cast<int>(hash % 360), 150, 225);
    QRectF tile(20, 20, side - 40, side - 40);
    QPainterPath shape;
    shape.addRoundedRect(tile, 48, 48);
    QLinearGradient fill(tile.topLeft(), tile.bottomLeft());
    fill.setColorAt(0, base.lighter(125));
    fill.setColorAt(1, base.darker(125));
    p.fillPath(shape, fill);
    QFont font;
    font.setPixelSize(140);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(tile, Qt::AlignCenter, QString::fromStdString(bundleName.substr(0, 1)));
    p.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

void appendBigEndian(QByteArray& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.append(static_cast<char>((value >> shift) & 0xff));
}

// The icns container with the PNG as its one 256-pixel image.
QByteArray iconFile(const QByteArray& png) {
    QByteArray out("icns");
    // Both lengths count their own 8-byte headers: a PNG of 1000 bytes gives 1016 for the
    // container and 1008 for its entry.
    appendBigEndian(out, static_cast<uint32_t>(8 + 8 + png.size()));
    out.append("ic08");
    appendBigEndian(out, static_cast<uint32_t>(8 + png.size()));
    out.append(png);
    return out;
}

void write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

}  // namespace

std::string makeApplication(const std::string& folder, const std::string& bundleName, const std::string& identifier) {
    const QString bundle = QDir(QString::fromStdString(folder)).filePath(QString::fromStdString(bundleName));
    const QString contents = bundle + QStringLiteral("/Contents");
    if (!QDir().mkpath(contents + QStringLiteral("/Resources")))
        throw std::runtime_error("cannot make " + contents.toStdString());
    // "Notes.app" becomes "Notes"; without the suffix rfind gives npos and the name stays whole.
    const std::string name = bundleName.substr(0, bundleName.rfind(".app"));
    const std::string info =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "\t<key>CFBundleIdentifier</key>\n\t<string>" + identifier + "</string>\n"
        "\t<key>CFBundleName</key>\n\t<string>" + name + "</string>\n"
        "\t<key>CFBundlePackageType</key>\n\t<string>APPL</string>\n"
        "\t<key>CFBundleIconFile</key>\n\t<string>AppIcon</string>\n"
        "</dict>\n</plist>\n";
    write(contents + QStringLiteral("/Info.plist"), QByteArray::fromStdString(info));
    // The file's name must match CFBundleIconFile above, which leaves out the extension.
    write(contents + QStringLiteral("/Resources/AppIcon.icns"), iconFile(iconPNG(bundleName, identifier)));
    return bundle.toStdString();
}

}  // namespace moorwick::screen_samples
