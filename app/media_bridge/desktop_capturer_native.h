#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace kelvo::app {

enum class SourceType { Screen, Window };
QString sourceTypeText(SourceType type);

struct ThumbnailSize {
    int width = 0;
    int height = 0;
};

// One capturable screen or window; the native side updates its name and thumbnail in place.
class DesktopCapturerSourceNative : public QObject {
    Q_OBJECT
public:
    DesktopCapturerSourceNative(QString id, QString name, std::optional<QByteArray> thumbnail);
    // {"id", "name", "type", "thumbnailSize" (required, not kept), "thumbnail"}.
    static std::shared_ptr<DesktopCapturerSourceNative> fromMap(const QVariantMap& map);

    const QString& id() const { return id_; }
    const QString& name() const { return name_; }
    const std::optional<QByteArray>& thumbnail() const { return thumbnail_; }
    void setName(const QString& name);
    void setThumbnail(const QByteArray& thumbnail);

Q_SIGNALS:
    void nameChanged(const QString& name);
    void thumbnailChanged(const QByteArray& thumbnail);

private:
    QString id_;
    QString name_;
    std::optional<QByteArray> thumbnail_;
};

using DesktopSourcePtr = std::shared_ptr<DesktopCapturerSourceNative>;

// The sources that can be captured, kept current by the native side's source events.
class DesktopCapturerNative : public QObject {
    Q_OBJECT
public:
    static DesktopCapturerNative& instance();

    QCoro::Task<QList<DesktopSourcePtr>> getSources(
        QList<SourceType> types, std::optional<ThumbnailSize> thumbnailSize = std::nullopt);
    QList<DesktopSourcePtr> sources() const;

    // Tests only: a fresh instance listening on the current messenger.
    static void resetForTesting();

Q_SIGNALS:
    void added(const DesktopSourcePtr& source);
    void removed(const DesktopSourcePtr& source);
    void nameChanged(const DesktopSourcePtr& source);
    void thumbnailChanged(const DesktopSourcePtr& source);

private:
    DesktopCapturerNative();
    void handleEvent(const QVariantMap& named);
    void store(const DesktopSourcePtr& source);

    QStringList order_;
    QHash<QString, DesktopSourcePtr> sources_;
};

}  // namespace kelvo::app
