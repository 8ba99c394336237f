#pragma once

#include <QObject>

namespace kelvo::app {

// What the system says about appearance: a dark preference and high contrast. The real one reads
// the platform palette; tests set the values.
class SystemAppearance : public QObject {
    Q_OBJECT
public:
    explicit SystemAppearance(QObject* parent = nullptr) : QObject(parent) {}
    virtual bool prefersDark() const = 0;
    virtual bool highContrast() const = 0;

signals:
    void changed();
};

class PaletteAppearance final : public SystemAppearance {
    Q_OBJECT
public:
    explicit PaletteAppearance(QObject* parent = nullptr);
    bool prefersDark() const override;
    bool highContrast() const override { return false; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

class FixedAppearance final : public SystemAppearance {
    Q_OBJECT
public:
    explicit FixedAppearance(bool dark = false, bool highContrast = false, QObject* parent = nullptr)
        : SystemAppearance(parent), dark_(dark), highContrast_(highContrast) {}
    bool prefersDark() const override { return dark_; }
    bool highContrast() const override { return highContrast_; }
    void set(bool dark, bool highContrast) {
        dark_ = dark;
        highContrast_ = highContrast;
        emit changed();
    }

private:
    bool dark_;
    bool highContrast_;
};

}  // namespace kelvo::app
