#pragma once

#include <QtQml/qqmlregistration.h>
#include <QHash>
#include <QObject>
#include <QString>
#include <functional>

#include <qcoro/qcorotask.h>

namespace kelvo::app {

// The sheets and dialogs the session screen's tools open, by name. The parts that own them
// (the keyboard, the clipboard tools, the folder browser, the report dialog, the quick tools)
// register their opener; a tool whose sheet nobody registered has no action and shows disabled.
// An opener completes when its sheet has closed, with true when it ended in what the sheet is
// for (the folder browser: something was sent to the files panel).
class SessionSheets : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The session screen holds its sheets.")

public:
    using Opener = std::function<QCoro::Task<bool>()>;
    // The quick tools sheet: shown with the screen's tools, it closes with the callback of the
    // tool chosen there, or none.
    using QuickMenu = std::function<QCoro::Task<std::function<void()>>()>;

    // The names the tools open.
    static inline const QString kKeyboardPalette = QStringLiteral("keyboardPalette");
    static inline const QString kComposer = QStringLiteral("composer");
    static inline const QString kPhoneKeyboard = QStringLiteral("phoneKeyboard");
    static inline const QString kSendKeys = QStringLiteral("sendKeys");
    static inline const QString kClipboard = QStringLiteral("clipboard");
    static inline const QString kFolderBrowser = QStringLiteral("folderBrowser");
    static inline const QString kReport = QStringLiteral("report");
    static inline const QString kQuickMenu = QStringLiteral("quickMenu");
    static inline const QString kDiagnostics = QStringLiteral("diagnostics");

    explicit SessionSheets(QObject* parent = nullptr) : QObject(parent) {}

    // A later registration under the same name replaces the earlier one; an empty opener
    // removes it.
    void add(const QString& name, Opener opener);
    void remove(const QString& name);
    Q_INVOKABLE bool has(const QString& name) const { return openers_.contains(name); }
    // Opens the sheet and completes when it closed; false when none is registered.
    QCoro::Task<bool> open(QString name);

    void setQuickMenu(QuickMenu menu);
    bool hasQuickMenu() const { return bool(quickMenu_); }
    // The chosen tool's callback; none when nothing was chosen or no sheet is registered.
    QCoro::Task<std::function<void()>> openQuickMenu();

signals:
    void changed();

private:
    QHash<QString, Opener> openers_;
    QuickMenu quickMenu_;
};

}  // namespace kelvo::app
