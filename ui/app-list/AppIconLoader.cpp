#include "ui/app-list/AppIconLoader.hpp"

#include "platform/portable/SerialQueue.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include <condition_variable>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {

namespace {

constexpr size_t iconFileLimit = 32u << 20;

std::optional<std::string> readFile(const std::string& path, size_t limit) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > limit)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!in) return std::nullopt;
    return bytes;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

uint32_t bigEndian(const std::string& bytes, size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

// The icon file a bundle names in its Info.plist, or the usual name.
std::optional<std::string> bundleIconFile(const std::string& bundle) {
    const std::string resources = bundle + "/Contents/Resources/";
    std::string name = "AppIcon";
    if (auto info = readFile(bundle + "/Contents/Info.plist", 4u << 20)) {
        // A damaged Info.plist leaves the usual name.
        if (auto plist = plist::Value::tryParse(*info))
            if (auto named = plist->string("CFBundleIconFile"); named && !named->empty()) name = *named;
    }
    // The name is the bundle's text: it must stay a file inside Resources.
    if (name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
    if (path_components::pathExtension(name).empty()) name += ".icns";
    std::string path = resources + name;
    if (exists(path)) return path;
    return std::nullopt;
}

// Follows symbolic links by hand, so that a link whose volume is gone still
// names where it would lead.
std::string resolvedLinks(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops < 32; ++hops) {
        char buffer[4096];
        ssize_t n = ::readlink(current.c_str(), buffer, sizeof buffer - 1);
        if (n <= 0) break;
        std::string target(buffer, static_cast<size_t>(n));
        if (target.empty()) break;
        if (target[0] != '/') target = path_components::parent(current) + "/" + target;
        current = volume_facts::standardizedPath(target);
    }
    return current;
}

QImage workspaceIcon(const std::string& path) {
    if (!exists(path)) return AppIconLoader::genericIcon(true);
    if (auto file = bundleIconFile(path))
        if (auto image = AppIconLoader::readIconFile(*file)) return *image;
    return AppIconLoader::genericIcon(false);
}

}  // namespace

AppIconLoader& AppIconLoader::shared() {
    static AppIconLoader* loader = new AppIconLoader();
    return *loader;
}

AppIconLoader::AppIconLoader() : queue_(std::make_unique<SerialQueue>("Moorwick.app-icons")) {
    cache_.setMaxCost(cacheCostLimit);
}

AppIconLoader::~AppIconLoader() { queue_.reset(); }

std::optional<QPixmap> AppIconLoader::icon(const std::string& url) {
    QString key = QString::fromStdString(volume_facts::standardizedPath(url));
    if (auto found = ready_.find(key); found != ready_.end()) return *found;
    if (requested_.insert(key).second) {
        QPointer<AppIconLoader> self(this);
        queue_->async([this, self, key, url] {
            QImage image;
            if (QImage* cached = cache_.object(key)) {
                image = *cached;
            } else if (auto loaded = loadIcon(url)) {
                image = decodedThumbnail(*loaded);
                // Every entry costs the same, so the cost limit (about 400
                // thumbnails) is always reached before the count limit.
                cache_.insert(key, new QImage(image), thumbnailCost);
            }
            QMetaObject::invokeMethod(
                this, [self, key, image] { if (self) self->answer(key, image); }, Qt::QueuedConnection);
        });
    }
    return std::nullopt;
}

void AppIconLoader::answer(const QString& key, const QImage& image) {
    if (!requested_.count(key)) return;  // invalidated meanwhile: a newer load follows
    requested_.erase(key);
    if (image.isNull()) return;
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(static_cast<qreal>(thumbnailPixels) / 48.0);
    ready_.insert(key, pixmap);
    emit iconReady(key);
}

void AppIconLoader::invalidate(const std::string& url) {
    QString key = QString::fromStdString(volume_facts::standardizedPath(url));
    ready_.remove(key);
    requested_.erase(key);
    queue_->async([this, key] { cache_.remove(key); });
    emit iconReady(key);  // views draw again and ask anew
}

void AppIconLoader::drain() { queue_->sync([] {}); }

std::optional<QImage> AppIconLoader::loadIcon(const std::string& url) {
    if (exists(url)) {
        QImage icon = workspaceIcon(url);
        if (auto ios = loadIOSAppIcon(url)) return ios;
        return icon;
    }
    std::string resolved = resolvedLinks(url);
    if (resolved != url && exists(resolved)) return workspaceIcon(resolved);
    return workspaceIcon(url);
}

std::optional<QImage> AppIconLoader::loadIOSAppIcon(const std::string& url) {
    QDir bundle(QString::fromStdString(url));
    QString wrapper;
    if (QFileInfo(bundle.filePath("Wrapper")).isDir()) wrapper = bundle.filePath("Wrapper");
    else if (QFileInfo(bundle.filePath("WrappedBundle")).isDir()) wrapper = bundle.filePath("WrappedBundle");
    else return std::nullopt;
    const auto filters = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System;  // hidden entries skipped
    QDir wrapperDir(wrapper);
    if (!wrapperDir.isReadable()) return std::nullopt;
    QString inner;
    for (const auto& entry : wrapperDir.entryInfoList(filters, QDir::Name)) {
        if (entry.suffix() == QLatin1String("app")) {
            inner = entry.filePath();
            break;
        }
    }
    if (inner.isEmpty()) return std::nullopt;
    QDir innerDir(inner);
    if (!innerDir.isReadable()) return std::nullopt;
    QString pick;
    qint64 pickSize = -1;
    for (const auto& entry : innerDir.entryInfoList(filters, QDir::Name)) {
        if (!entry.fileName().startsWith(QLatin1String("AppIcon")) || entry.suffix() != QLatin1String("png")) continue;
        qint64 size = entry.exists() ? entry.size() : 0;
        if (size > pickSize) {
            pick = entry.filePath();
            pickSize = size;
        }
    }
    if (pick.isEmpty()) return std::nullopt;
    QImage image(pick);
    if (image.isNull()) return std::nullopt;
    return image;
}

QImage AppIconLoader::decodedThumbnail(const QImage& image) {
    if (image.isNull()) return image;
    QImage thumbnail(thumbnailPixels, thumbnailPixels, QImage::Format_ARGB32_Premultiplied);
    if (thumbnail.isNull()) return image;
    thumbnail.fill(Qt::transparent);
    QPainter painter(&thumbnail);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawImage(QRect(0, 0, thumbnailPixels, thumbnailPixels), image);
    return thumbnail;
}

std::optional<QImage> AppIconLoader::readIconFile(const std::string& path) {
    auto bytes = readFile(path, iconFileLimit);
    if (!bytes) return std::nullopt;
    if (bytes->size() >= 8 && bytes->compare(0, 4, "icns") == 0) {
        // The container: a header, then entries of a type and a length each.
        // The largest entry that decodes wins.
        size_t total = std::min<size_t>(bigEndian(*bytes, 4), bytes->size());
        QImage best;
        for (size_t at = 8; at + 8 <= total;) {
            size_t length = bigEndian(*bytes, at + 4);
            if (length < 8 || at + length > total) break;
            QImage image;
            image.loadFromData(reinterpret_cast<const uchar*>(bytes->data() + at + 8), static_cast<int>(length - 8));
            if (!image.isNull() && image.width() * image.height() > best.width() * best.height()) best = image;
            at += length;
        }
        if (best.isNull()) return std::nullopt;
        return best;
    }
    QImage image;
    image.loadFromData(reinterpret_cast<const uchar*>(bytes->data()), static_cast<int>(bytes->size()));
    if (image.isNull()) return std::nullopt;
    return image;
}

QImage AppIconLoader::genericIcon(bool missing) {
    QImage image(thumbnailPixels, thumbnailPixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF frame(14, 14, 116, 116);
    QPainterPath shape;
    shape.addRoundedRect(frame, 26, 26);
    QLinearGradient fill(frame.topLeft(), frame.bottomLeft());
    fill.setColorAt(0, missing ? QColor(200, 200, 204) : QColor(120, 170, 240));
    fill.setColorAt(1, missing ? QColor(160, 160, 166) : QColor(60, 110, 210));
    p.fillPath(shape, fill);
    p.setPen(QPen(QColor(255, 255, 255, 220), 7, Qt::SolidLine, Qt::RoundCap));
    // An "A" of three strokes, the sign of an application.
    p.drawLine(QPointF(50, 100), QPointF(72, 42));
    p.drawLine(QPointF(72, 42), QPointF(94, 100));
    p.drawLine(QPointF(58, 80), QPointF(86, 80));
    if (missing) {
        p.setPen(QPen(QColor(230, 70, 60), 8, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(30, 120), QPointF(118, 30));
    }
    return image;
}

}  // namespace moorwick
