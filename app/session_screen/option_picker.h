#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "toolkit/future.h"

namespace kelvo::app {

// One modal choice among labelled values (`OptionPicker.qml` shows it while a coroutine awaits
// the answer): a marker on the current value, a hint under an option that has one. One question
// at a time: asking again, dismissing, or the screen going answers the open one with none.
class OptionPicker : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the session screen's state")
    Q_PROPERTY(bool open READ open NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    // One map per option, in order: "label", "hint" (empty when none), "current".
    Q_PROPERTY(QVariantList options READ options NOTIFY changed)

public:
    struct Option {
        QVariant value;
        QString label;
        QString hint;
    };

    explicit OptionPicker(QObject* parent = nullptr);
    ~OptionPicker() override;

    bool open() const { return promise_.has_value(); }
    QString title() const { return title_; }
    QVariantList options() const;

    // Completes with the chosen option's value, or none when the dialog was dismissed. The
    // answer arrives from the event loop, never inside the call that gave it.
    Future<std::optional<QVariant>> ask(QString title, std::vector<Option> options, QVariant current);

    // The person chose the option at `index` (out of range: nothing happens).
    Q_INVOKABLE void choose(int index);
    // The dialog was closed without a choice.
    Q_INVOKABLE void dismiss();

signals:
    void changed();

private:
    void finish(std::optional<QVariant> answer);

    QString title_;
    std::vector<Option> options_;
    QVariant current_;
    std::optional<Promise<std::optional<QVariant>>> promise_;
};

// The typed form: options as (value, label) pairs, hints by value.
template <typename T>
QCoro::Task<std::optional<T>> pickOption(OptionPicker& picker, QString title,
                                         std::vector<std::pair<T, QString>> options, T current,
                                         std::map<T, QString> hints = {}) {
    std::vector<OptionPicker::Option> list;
    list.reserve(options.size());
    for (auto& [value, label] : options) {
        const auto hint = hints.find(value);
        list.push_back({QVariant::fromValue(value), std::move(label),
                        hint == hints.end() ? QString() : hint->second});
    }
    Future<std::optional<QVariant>> answer = picker.ask(std::move(title), std::move(list),
                                                        QVariant::fromValue(current));
    const std::optional<QVariant> chosen = co_await answer;
    if (!chosen)
        co_return std::nullopt;
    co_return chosen->template value<T>();
}

}  // namespace kelvo::app
