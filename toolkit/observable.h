#pragma once

#include <QObject>

namespace kelvo {

// Base of the observable state objects: one changed() signal that every property notifies with.
// After dispose() it never emits again.
class Observable : public QObject {
    Q_OBJECT
public:
    explicit Observable(QObject* parent = nullptr) : QObject(parent) {}

    void notify() {
        if (!disposed_) emit changed();
    }
    virtual void dispose() { disposed_ = true; }
    bool disposed() const { return disposed_; }

signals:
    void changed();

private:
    bool disposed_ = false;
};

}  // namespace kelvo
