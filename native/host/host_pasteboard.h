#pragma once

#include <QByteArray>
#include <QVariant>
#include <QVariantMap>
#include <optional>

#include "native/host/host_context.h"

namespace kelvo::native {

class HostFocus;
class HostInput;

// The session clipboard: guarded reads and writes of text, one PNG image or local files, each
// tied to the clipboard's change count (the revision), and the copy and paste shortcuts posted
// into the focused field only after every check has passed.
class HostPasteboard {
public:
    static constexpr qsizetype kMaxText = 16000;
    static constexpr qsizetype kMaxPng = 8 * 1024 * 1024;
    static constexpr qsizetype kMaxSourceImage = 64 * 1024 * 1024;
    static constexpr qint64 kMaxPixels = 16777216;
    static constexpr int kMaxReadFiles = 4;

    HostPasteboard(HostContext& context, HostFocus& focus, HostInput& input);

    // "sessionClipboardRead": the answer map, or none.
    std::optional<QVariantMap> read(const QVariantMap& args);
    // "sessionClipboardWrite": {"ok": true, "revision"} or false.
    QVariant write(const QVariantMap& args);
    // "sessionClipboardShortcut".
    bool shortcut(const QVariantMap& args);

    // The bytes hold exactly one image of this format ("png", "tiff", "jpeg") within the
    // pixel limit that decodes whole; for PNG an animation counts as more than one image.
    static bool acceptsImage(const QByteArray& data, const QByteArray& format);
    // The current contents as one PNG within its limit, re-encoded from TIFF or JPEG if need be.
    std::optional<QByteArray> pngRepresentation();

private:
    std::optional<QVariantMap> readOnce(const QVariantMap& args);
    std::optional<qint64> writeOnce(const QVariantMap& args);

    HostContext& context_;
    HostFocus& focus_;
    HostInput& input_;
};

}  // namespace kelvo::native
