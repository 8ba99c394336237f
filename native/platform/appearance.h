#pragma once

#include <QObject>

namespace kelvo::platform {

// What the desktop says about its appearance that Qt 6.4 does not tell: whether the person asked
// for high contrast. Follows the desktop's changes and says so with changed().
class Appearance : public QObject {
    Q_OBJECT
public:
    explicit Appearance(QObject* parent = nullptr) : QObject(parent) {}
    virtual bool highContrast() const = 0;

signals:
    void changed();
};

}  // namespace kelvo::platform
