/*
 * Loads application icons on a serial queue and hands them to the interface thread as pixmaps. A
 * request answers from the finished pixmaps or returns nothing and queues one load; the result is
 * posted back, stored and announced by a signal, after which the view asks again. Decoded
 * thumbnails are cached on the queue's side, finished pixmaps and open requests on the interface
 * side, so neither set needs a lock. Closing stops further loads and waits only briefly for a
 * running one.
 */
#include "ui/app-list/AppIconLoader.hpp"

#include "apps/relocation/AppPortalMaintenance.hpp"
#include "apps/scanner/BundleIconFiles.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/portable/SerialQueue.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include <chrono>
#include <condition_variable>
#include <future>

namespace moorwick {

namespace {

std::optional<QImage> decoded(const std::optional<std::string>& bytes) {
    if (!bytes) return std::nullopt;
    return AppIconLoader::decodeIconFile(*bytes);
}

// The caller must make sure that four bytes follow. The casts through unsigned char keep a byte of
// 0x80 or more from being sign-extended over the others. Bytes 00 00 04 08 give 1032.
uint32_t bigEndian(const std::string& bytes, size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

}  // namespace

// The loader is held by a plain pointer and closed at aboutToQuit, while the application still
// exists. That link is made only if there is an application object at the first call.
AppIconLoader& AppIconLoader::shared() {
    static AppIconLoader* loader = [] {
        auto* made = new AppIconLoader();
        if (auto* application = QCoreApplication::instance())
            QObject::connect(application, &QCoreApplication::aboutToQuit, made, [made] { made->close(); });
        return made;
    }();
    return *loader;
}

AppIconLoader::AppIconLoader() : queue_(std::make_unique<SerialQueue>("Moorwick.app-icons")) {
    cache_.setMaxCost(cacheCostLimit);
    // A portal rebuilt with a new presentation (posted from any thread)
    // shows its new icon: the cached one is dropped on the interface thread.
    QPointer<AppIconLoader> self(this);
    presentationObserver_ = NotificationCenter::defaultCenter().addObserver(
        AppPortalMaintenance::presentationDidChange,
        NotificationCenter::ObjectObserver([self](const std::string&, const std::string& portal) {
            // Only absolute paths name a portal here; a notice with other text is dropped.
            if (portal.empty() || portal.front() != '/') return;
            QMetaObject::invokeMethod(
                self.data(), [self, portal] { if (self) self->invalidate(portal); }, Qt::QueuedConnection);
        }));
}

AppIconLoader::~AppIconLoader() {
    // Removed before the queue is closed, so no new invalidation is posted while the loader goes.
    NotificationCenter::defaultCenter().removeObserver(presentationObserver_);
    close();
}

// A second call finds no queue and returns. The flag is set first, so loads still waiting end
// without touching the disk.
void AppIconLoader::close() {
    if (!queue_) return;
    closed_ = true;
    // The queue is serial, so this last task runs when all earlier ones have ended. The promise is
    // shared because the wait may time out and this method return before the task runs.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> drained = done->get_future();
    queue_->async([done] { done->set_value(); });
    if (drained.wait_for(std::chrono::seconds(3)) == std::future_status::ready) {
        queue_.reset();
    } else {
        // A load hangs on its disk: the queue is left to it rather than
        // holding the process's end; it loads nothing after that one.
        static_cast<void>(queue_.release());
    }
}

// For 32 points at a ratio of 2 the pixmap is fitted into 64 by 64 pixels and marked with ratio 2,
// so it draws within 32 points. The scaling is done anew at each call.
std::optional<QPixmap> AppIconLoader::icon(const std::string& url, int points, qreal ratio) {
    auto pixmap = icon(url);
    if (!pixmap) return std::nullopt;
    QPixmap fitted = pixmap->scaled(QSize(points, points) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    fitted.setDevicePixelRatio(ratio);
    return fitted;
}

std::optional<QPixmap> AppIconLoader::icon(const std::string& url) {
    // Different spellings of one path share an entry. iconReady carries this standardized form, so
    // a receiver has to compare against the same form.
    QString key = QString::fromStdString(volume_facts::standardizedPath(url));
    if (auto found = ready_.find(key); found != ready_.end()) return *found;
    if (!queue_) return std::nullopt;
    // A second request for the same icon during its load queues nothing.
    if (requested_.insert(key).second) {
        QPointer<AppIconLoader> self(this);
        queue_->async([this, self, key, url] {
            if (closed_) return;
            QImage image;
            // The image is copied because the cache owns the object and may delete it at a later
            // insertion.
            if (QImage* cached = cache_.object(key)) {
                image = *cached;
            } else if (auto loaded = loadIcon(url)) {
                image = decodedThumbnail(*loaded);
                // Every entry costs the same, so the cost limit (about 400
                // thumbnails) is always reached before the count limit.
                cache_.insert(key, new QImage(image), thumbnailCost);
            }
            // A null image is posted as well, so that answer() can close the request.
            QMetaObject::invokeMethod(
                this, [self, key, image] { if (self) self->answer(key, image); }, Qt::QueuedConnection);
        });
    }
    return std::nullopt;
}

void AppIconLoader::answer(const QString& key, const QImage& image) {
    if (!requested_.count(key)) return;  // invalidated meanwhile: a newer load follows
    requested_.erase(key);
    // Nothing is stored or announced for a failed load, but the request is closed by now, so the
    // next call of icon() tries again.
    if (image.isNull()) return;
    QPixmap pixmap = QPixmap::fromImage(image);
    // The ratio makes the pixmap 48 points wide when drawn, whatever the thumbnail's size in
    // pixels.
    pixmap.setDevicePixelRatio(static_cast<qreal>(thumbnailPixels) / 48.0);
    ready_.insert(key, pixmap);
    emit iconReady(key);
}

// The signal comes last on purpose: a view that asks again at once queues its load behind the
// cache removal, and so reads the disk rather than the old thumbnail.
void AppIconLoader::invalidate(const std::string& url) {
    QString key = QString::fromStdString(volume_facts::standardizedPath(url));
    ready_.remove(key);
    requested_.erase(key);
    if (queue_) queue_->async([this, key] { cache_.remove(key); });
    emit iconReady(key);  // views draw again and ask anew
}

// Returns when the loads queued so far have run. Their answers are posted events and still need
// the event loop.
void AppIconLoader::drain() {
    if (queue_) queue_->sync([] {});
}

std::optional<QImage> AppIconLoader::loadIcon(const std::string& url) {
    const auto found = bundle_icon_files::read(url);
    // Only this path marks a missing application; applicationIcon() draws the ordinary generic
    // icon for it.
    if (found.missing) return genericIcon(true);
    return drawnFrom(found);
}

QImage AppIconLoader::applicationIcon(const std::string& url) { return drawnFrom(bundle_icon_files::read(url)); }

// Bytes that are present but do not decode count as absent, so the next source is tried and the
// result is always an image.
QImage AppIconLoader::drawnFrom(const bundle_icon_files::Found& found) {
    if (auto wrapped = decoded(found.wrappedAppIcon)) return *wrapped;
    if (auto icon = decoded(found.iconFile)) return *icon;
    return genericIcon(false);
}

QImage AppIconLoader::decodedThumbnail(const QImage& image) {
    if (image.isNull()) return image;
    QImage thumbnail(thumbnailPixels, thumbnailPixels, QImage::Format_ARGB32_Premultiplied);
    // If the thumbnail cannot be allocated, the image is used at its own size.
    if (thumbnail.isNull()) return image;
    thumbnail.fill(Qt::transparent);
    QPainter painter(&thumbnail);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawImage(QRect(0, 0, thumbnailPixels, thumbnailPixels), image);
    return thumbnail;
}

std::optional<QImage> AppIconLoader::readIconFile(const std::string& path) {
    return decoded(bundle_icon_files::readIconFile(path));
}

std::optional<QImage> AppIconLoader::decodeIconFile(const std::string& file) {
    if (file.size() >= 8 && file.compare(0, 4, "icns") == 0) {
        // The container: a header, then entries of a type and a length each.
        // The largest entry that decodes wins.
        size_t total = std::min<size_t>(bigEndian(file, 4), file.size());
        QImage best;
        // An entry's length includes its own 8 bytes of type and length. One at 8 with length 1032
        // holds 1024 bytes of image, and the next starts at 1040.
        for (size_t at = 8; at + 8 <= total;) {
            size_t length = bigEndian(file, at + 4);
            // A length below 8 could stop the loop from advancing, and one past the end would read
            // outside the file. Entries decoded before that still count.
            if (length < 8 || at + length > total) break;
            QImage image;
            image.loadFromData(reinterpret_cast<const uchar*>(file.data() + at + 8), static_cast<int>(length - 8));
            if (!image.isNull() && image.width() * image.height() > best.width() * best.height()) best = image;
            at += length;
        }
        if (best.isNull()) return std::nullopt;
        return best;
    }
    // Anything but this container goes to Qt, which finds the format from the content.
    QImage image;
    image.loadFromData(reinterpret_cast<const uchar*>(file.data()), static_cast<int>(file.size()));
    if (image.isNull()) return std::nullopt;
    return image;
}

// The coordinates are fixed pixels and do not scale with thumbnailPixels, so a change of that size
// needs new ones here.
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
    // At height 80 the slanted strokes are at about 57.6 and 86.4, so the bar from 58 to 86 just
    // meets them.
    p.drawLine(QPointF(58, 80), QPointF(86, 80));
    // Drawn last, so the red stroke lies over the sign.
    if (missing) {
        p.setPen(QPen(QColor(230, 70, 60), 8, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(30, 120), QPointF(118, 30));
    }
    return image;
}

}  // namespace moorwick
