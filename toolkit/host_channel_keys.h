#pragma once

#include <QString>
#include <QVariantMap>

namespace kelvo {

// Keys of the host channel that both ends read, written once here.
//
// The session clipboard calls ("sessionClipboardRead", "sessionClipboardWrite") carry
// kClipboardHostKey on every call: true when the host acts for its viewer (guarded: control
// armed on an approved session), false for the application's own local use. The native end
// guards every call that does not say false, so a caller that forgets the key is refused rather
// than let through.
inline constexpr const char* kClipboardHostKey = "host";
inline constexpr const char* kClipboardReadMethod = "sessionClipboardRead";
inline constexpr const char* kClipboardWriteMethod = "sessionClipboardWrite";

// Host proofs that the service issues begin with this line, then the device id and a line feed;
// the device key signs nothing else. The service's challenges and the native key both use it.
inline constexpr const char* kHostProofPrefix = "kelvo-host-proof/1";

// The arguments of a session clipboard call with the host key set explicitly.
inline QVariantMap withClipboardHost(QVariantMap arguments, bool host) {
    arguments.insert(QString::fromLatin1(kClipboardHostKey), host);
    return arguments;
}

}  // namespace kelvo
