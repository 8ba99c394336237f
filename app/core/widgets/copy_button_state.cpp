/*
 * Turns a press into a write through the replaceable writer or the system clipboard, and the
 * write's outcome into a result that a timer clears again.
 */
#include "app/core/widgets/copy_button_state.h"

#include <QClipboard>
#include <QGuiApplication>

#include "app/core/widgets/kit_rules.h"

namespace kelvo::app {
namespace {

// A function-local static, so it is constructed on first use; an empty writer selects the system
// clipboard.
CopyButtonState::ClipboardWriter& writerOverride() {
    static CopyButtonState::ClipboardWriter writer;
    return writer;
}

}  // namespace

bool writeClipboardText(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return false;
    clipboard->setText(text, QClipboard::Clipboard);
    // The platform reports no failure of its own; a write it refused reads back different.
    return clipboard->text(QClipboard::Clipboard) == text;
}

CopyButtonState::CopyButtonState(QObject* parent) : QObject(parent) {}

void CopyButtonState::setClipboardWriter(ClipboardWriter writer) {
    writerOverride() = std::move(writer);
}

void CopyButtonState::press(const QString& text) {
    bool ok = true;
    try {
        ok = writerOverride() ? writerOverride()(text) : writeClipboardText(text);
    } catch (...) {
        // A writer that throws shows as a failed copy; the exception does not reach the caller.
        ok = false;
    }
    setResult(ok ? Copied : Failed);
    // Set on every press, even when the result stays the same and no signal goes out, so a second
    // press at 2 s keeps the result until 5 s.
    reset_ = kit::clock().singleShot(kResetMs, [this]() { setResult(None); });
}

void CopyButtonState::setResult(Result r) {
    if (r == result_)
        return;
    result_ = r;
    emit resultChanged();
}

}  // namespace kelvo::app
