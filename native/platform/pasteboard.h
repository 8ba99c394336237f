#pragma once

#include <QByteArray>
#include <QList>
#include <QMimeData>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

namespace kelvo::platform {

// The user's clipboard. Its change count grows by one each time anyone (this process included)
// replaces the contents, so callers can tell whether anything else touched it between two steps.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    // The change count now, after every replacement announced so far has been counted.
    virtual qint64 changeCount() = 0;
    // The current contents in one format ("text/plain" is the text as UTF-8); none when the
    // clipboard does not offer it.
    virtual std::optional<QByteArray> data(const QString& mimeType) = 0;
    // The URLs the current contents name, in order.
    virtual QList<QUrl> urls() = 0;
    // Makes `contents` the clipboard's contents; answers the change count that the replacement
    // gave, or none when it did not take or anyone else replaced the contents meanwhile. On
    // failure the previous contents are put back, unless someone else has taken the clipboard
    // since (theirs are newer than what would be restored).
    virtual std::optional<qint64> replace(std::unique_ptr<QMimeData> contents) = 0;
};

}  // namespace kelvo::platform
