#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>
#include <QString>

namespace kelvo::app {

// One icon of the kit, drawn from its SVG file (assets/icons, Material Symbols) through Qt's SVG
// renderer, tinted with `color`. Icons that point somewhere (back, send) are mirrored in
// right-to-left layouts. An unknown name draws nothing and sets `missing`, so tests can tell.
class SvgIcon : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
    Q_PROPERTY(bool mirrored READ mirrored WRITE setMirrored NOTIFY changed)
    Q_PROPERTY(bool missing READ missing NOTIFY changed)
    Q_PROPERTY(bool directional READ directional NOTIFY changed)

public:
    explicit SvgIcon(QQuickItem* parent = nullptr);

    QString name() const { return name_; }
    void setName(const QString& name);
    QColor color() const { return color_; }
    void setColor(const QColor& color);
    bool mirrored() const { return mirrored_; }
    void setMirrored(bool mirrored);
    bool missing() const { return missing_; }
    bool directional() const;

    void paint(QPainter* painter) override;

    // The file behind a kit name ("copy" is content_copy.svg), or empty for an unknown name.
    static QString fileFor(const QString& name);
    // Every name the kit knows.
    static QStringList names();

signals:
    void changed();

private:
    QString name_;
    QColor color_ = Qt::black;
    bool mirrored_ = false;
    bool missing_ = false;
};

}  // namespace kelvo::app
