#pragma once

#include <memory>

#include "native/platform/pasteboard.h"

namespace kelvo::platform::x11 {

class X11Connection;

// The CLIPBOARD selection through QClipboard. The change count follows XFixes selection-owner
// notifications on a connection of its own: every request up to the moment of asking is synced
// with the server first, so a copy made by another client just before is already counted.
class X11Pasteboard final : public Pasteboard {
public:
    explicit X11Pasteboard(std::shared_ptr<X11Connection> connection);
    qint64 changeCount() override;
    std::optional<QByteArray> data(const QString& mimeType) override;
    QList<QUrl> urls() override;
    std::optional<qint64> replace(std::unique_ptr<QMimeData> contents) override;

private:
    std::shared_ptr<X11Connection> connection_;
    int eventBase_ = -1;
    unsigned long clipboard_ = 0;
    qint64 count_ = 0;
};

}  // namespace kelvo::platform::x11
