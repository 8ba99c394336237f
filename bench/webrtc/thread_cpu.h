/*
 * Both readings are running totals of user plus system time, so a caller takes one before its work
 * and one after, and passes the per-thread maps to minus().
 */
#pragma once

#include <sys/resource.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QString>

// CPU time of this process and of each of its threads by name, read from /proc, in seconds.
namespace bench {

inline double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline QMap<QString, double> threadCpuSeconds() {
    QMap<QString, double> out;
    const double tick = double(sysconf(_SC_CLK_TCK));
    for (const QString& tid :
         QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
        // A thread may end between the listing and this read; it is then skipped.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QString line = QString::fromLatin1(stat.readAll());
        // A thread name may itself contain spaces or parentheses, so it runs from the first ( to
        // the last ).
        const qsizetype open = line.indexOf(QLatin1Char('(')),
                        close = line.lastIndexOf(QLatin1Char(')'));
        if (open < 0 || close < 0)
            continue;
        const QString name = line.mid(open + 1, close - open - 1);
        // The list starts at the state, field 3 of the stat line, so f[11] and f[12] are utime and
        // stime, fields 14 and 15.
        const QStringList f = line.mid(close + 2).split(QLatin1Char(' '));
        if (f.size() < 13)
            continue;
        // Threads of the same name (two webrtcbins, pools) add up.
        out[name] += (f[11].toDouble() + f[12].toDouble()) / tick;
    }
    return out;
}

inline QMap<QString, double> minus(const QMap<QString, double>& after,
                                   const QMap<QString, double>& before) {
    QMap<QString, double> d;
    // A name missing from the first reading counts from zero; one missing from the second is left
    // out.
    for (auto it = after.cbegin(); it != after.cend(); ++it)
        d[it.key()] = it.value() - before.value(it.key());
    return d;
}

}  // namespace bench
