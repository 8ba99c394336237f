#pragma once

#include <QList>
#include <QString>
#include <functional>
#include <optional>

namespace kelvo {

// Licence texts of bundled third-party material. Texts are loaded when first collected, not when
// registered, so start-up does not read them.
class LicenseRegistry {
public:
    struct Entry {
        QString package;
        QString text;
    };
    static LicenseRegistry& instance();
    void add(const QString& package, std::function<QString()> loader);
    QList<Entry> collect();
    qsizetype size() const { return pending_.size(); }

private:
    struct Pending {
        QString package;
        std::function<QString()> loader;
        std::optional<QString> text;
    };
    QList<Pending> pending_;
};

}  // namespace kelvo
