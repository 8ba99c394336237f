#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>

namespace kelvo::app {

// The page frame's geometry for a window size: a pure function of width and height, so every
// breakpoint is checked without a window.
struct ShellLayout {
    Q_GADGET
    QML_VALUE_TYPE(shellLayout)
    Q_PROPERTY(bool rail MEMBER rail)
    Q_PROPERTY(bool extended MEMBER extended)
    Q_PROPERTY(int railWidth MEMBER railWidth)
    Q_PROPERTY(bool narrow MEMBER narrow)
    Q_PROPERTY(bool makerMark MEMBER makerMark)
    Q_PROPERTY(bool nameBesideAvatar MEMBER nameBesideAvatar)

public:
    static constexpr double kRailFrom = 740;
    static constexpr double kExtendedFrom = 1080;
    static constexpr double kNarrowBelow = 460;
    static constexpr double kMakerMarkFrom = 550;
    static constexpr int kRailWidth = 76;
    static constexpr int kExtendedRailWidth = 224;
    static constexpr int kProgressHeight = 3;
    static constexpr int kAvatarRadius = 18;
    static constexpr int kAccountNameWidth = 140;

    bool rail = false;              // a navigation rail at the start side, else a bottom bar
    bool extended = false;          // the rail shows labels
    int railWidth = 0;              // 0 without a rail
    bool narrow = false;            // compact brand, no theme switch, compact "Sign in"
    bool makerMark = false;         // the maker's mark at the foot of the extended rail
    bool nameBesideAvatar = false;  // the account menu shows the name beside the avatar

    static ShellLayout of(double width, double height);
    bool operator==(const ShellLayout&) const = default;
};

// QML reaches the pure function through this singleton.
class ShellRules : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;
    Q_INVOKABLE kelvo::app::ShellLayout layout(double width, double height) const {
        return ShellLayout::of(width, height);
    }
};

}  // namespace kelvo::app
