#pragma once

#include <QObject>
#include <memory>

namespace kelvo {
class BinaryMessenger;
class EventSubscription;
}  // namespace kelvo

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

// The native side's reading of the desktop: high contrast comes over the appearance channel
// (app/core/native/README.md), the dark preference from the platform palette. Until the first
// reading arrives, and without a native side, high contrast is off.
class HostAppearance final : public SystemAppearance {
    Q_OBJECT
public:
    static constexpr const char* kChannel = "com.halvar.kelvo/appearance";

    explicit HostAppearance(BinaryMessenger* messenger, QObject* parent = nullptr);
    ~HostAppearance() override;
    bool prefersDark() const override { return palette_.prefersDark(); }
    bool highContrast() const override { return highContrast_; }

private:
    PaletteAppearance palette_;
    std::unique_ptr<EventSubscription> subscription_;
    bool highContrast_ = false;
};

class FixedAppearance final : public SystemAppearance {
    Q_OBJECT
public:
    explicit FixedAppearance(bool dark = false, bool highContrast = false,
                             QObject* parent = nullptr)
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
