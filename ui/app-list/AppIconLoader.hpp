#pragma once
// Icons of application bundles for the lists. Reading an icon file and
// decoding it happen on the loader's own queue; the interface thread only
// draws small finished thumbnails. Thumbnails are kept in a bounded cache
// keyed by the bundle's standardized path.
#include "apps/scanner/BundleIconFiles.hpp"

#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QString>

#include <atomic>

#include <memory>
#include <optional>
#include <set>
#include <string>

namespace moorwick {

class SerialQueue;

class AppIconLoader : public QObject {
    Q_OBJECT
public:
    static constexpr int thumbnailPixels = 144;
    static constexpr int cacheCountLimit = 512;
    static constexpr qint64 cacheCostLimit = 33554432;
    static constexpr int thumbnailCost = thumbnailPixels * thumbnailPixels * 4;

    // Lives on the interface thread; answers arrive there through iconReady.
    static AppIconLoader& shared();
    AppIconLoader();
    ~AppIconLoader() override;

    // The icon to draw for a bundle now: a loaded thumbnail, or none while
    // it loads (a load is queued once per path and revision).
    std::optional<QPixmap> icon(const std::string& url);
    // The same fitted to a square of `points` on a screen of `ratio` pixels
    // per point: the thumbnail has a pixel ratio of its own, so scaling it to
    // the points' pixel count would draw it at a fraction of the size.
    std::optional<QPixmap> icon(const std::string& url, int points, qreal ratio);
    // Queues the removal of the cached icon, then a fresh load.
    void invalidate(const std::string& url);
    // Waits until every queued load has been answered (tests, screens).
    void drain();
    // Ends the loading before the process ends: loads not begun are
    // dropped, the one under way is waited for (a few seconds at most, as its
    // disk may hang), and nothing is loaded any more. The shared loader
    // closes so once the interface's loop ends; a process that never ends the
    // loop (tests, the screens) closes it before its application goes, or its
    // queue draws on while the libraries' statics are destroyed at exit.
    void close();

    // The full-size icon of a bundle (loader's queue; also usable directly),
    // drawn from the files the application scanner reads for it.
    static std::optional<QImage> loadIcon(const std::string& url);
    // The icon of an application offered as itself (not a portal): one that
    // is not there draws the plain icon, never the "missing" one.
    static QImage applicationIcon(const std::string& url);
    static QImage decodedThumbnail(const QImage& image);
    // The largest image of an icon file (PNG entries of the container, or a
    // plain image file), or none.
    static std::optional<QImage> decodeIconFile(const std::string& bytes);
    static std::optional<QImage> readIconFile(const std::string& path);
    // The icon drawn for bundles without a readable icon of their own.
    static QImage genericIcon(bool missing);

signals:
    void iconReady(const QString& key);

private:
    static QImage drawnFrom(const bundle_icon_files::Found& found);
    void answer(const QString& key, const QImage& image);

    std::unique_ptr<SerialQueue> queue_;  // none once closed
    std::atomic<bool> closed_{false};
    QCache<QString, QImage> cache_;  // loader's queue only
    QHash<QString, QPixmap> ready_;  // interface thread only
    std::set<QString> requested_;    // interface thread only
    uint64_t presentationObserver_ = 0;
};

}  // namespace moorwick
