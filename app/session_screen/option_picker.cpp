#include "app/session_screen/option_picker.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace kelvo::app {

OptionPicker::OptionPicker(QObject* parent) : QObject(parent) {}

OptionPicker::~OptionPicker() {
    // Whoever waits learns the question is gone rather than being left suspended.
    if (promise_)
        promise_->resolve(std::nullopt);
}

QVariantList OptionPicker::options() const {
    QVariantList list;
    for (const Option& o : options_) {
        list.append(QVariantMap{{QStringLiteral("label"), o.label},
                                {QStringLiteral("hint"), o.hint},
                                {QStringLiteral("current"), current_.isValid() && o.value == current_}});
    }
    return list;
}

Future<std::optional<QVariant>> OptionPicker::ask(QString title, std::vector<Option> options,
                                                  QVariant current) {
    finish(std::nullopt);
    Promise<std::optional<QVariant>> promise;
    Future<std::optional<QVariant>> future = promise.future();
    title_ = std::move(title);
    options_ = std::move(options);
    current_ = std::move(current);
    promise_.emplace(std::move(promise));
    emit changed();
    return future;
}

void OptionPicker::choose(int index) {
    if (!promise_ || index < 0 || index >= int(options_.size()))
        return;
    finish(options_[size_t(index)].value);
}

void OptionPicker::dismiss() { finish(std::nullopt); }

void OptionPicker::finish(std::optional<QVariant> answer) {
    if (!promise_)
        return;
    Promise<std::optional<QVariant>> promise = std::move(*promise_);
    promise_.reset();
    options_.clear();
    emit changed();
    // The waiter resumes from the event loop: the dialog's click handler that answered has
    // returned by then, whatever the waiter goes on to open or remove.
    // Posted to the application, not to this picker, so that it still arrives when the screen
    // has gone meanwhile.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [promise = std::move(promise), answer = std::move(answer)]() mutable {
            promise.resolve(std::move(answer));
        },
        Qt::QueuedConnection);
}

}  // namespace kelvo::app
