/*
 * Scans the text of a session description once, collecting the mids of the first BUNDLE group, the
 * session-level direction and one Section for each "m=" line. The verdict comes afterwards,
 * because a section's direction and stream lines follow its "m=" line. It looks up the section of
 * the group's first mid and, only if that is neither audio nor video, searches for a bundled media
 * section that sends without naming a stream. The first such section supplies the reason, and
 * nothing is kept between calls.
 */
#include "native/media_bridge/peer/remote_description_check.h"

#include <QSet>
#include <QStringList>
#include <QStringView>
#include <vector>

namespace kelvo::native {

namespace {

enum class Direction { Unset, SendRecv, SendOnly, RecvOnly, Inactive };

// The whole line has to match. Unset doubles as "not a direction line", which lets the parser use
// the result as its test.
Direction directionOf(QStringView attribute) {
    if (attribute == u"a=sendrecv")
        return Direction::SendRecv;
    if (attribute == u"a=sendonly")
        return Direction::SendOnly;
    if (attribute == u"a=recvonly")
        return Direction::RecvOnly;
    if (attribute == u"a=inactive")
        return Direction::Inactive;
    return Direction::Unset;
}

// A null mid means no "a=mid:" line was seen, and such a section is left out of the verdict.
struct Section {
    QString media;
    QString mid;
    bool namesStream = false;
    Direction direction = Direction::Unset;
};

bool carriesRtp(const Section& s) {
    return s.media == QLatin1String("audio") || s.media == QLatin1String("video");
}

// A mid as the reason shows it: a peer's text, so bounded.
QString shown(const QString& mid) {
    return mid.size() <= 64 ? mid : mid.left(64) + QStringLiteral("...");
}

}  // namespace

std::optional<QString> refuseRemoteDescription(const QString& type, const QString& sdp) {
    // Other types, such as a rollback, are passed without reading the text.
    if (type != QLatin1String("offer") && type != QLatin1String("answer") &&
        type != QLatin1String("pranswer"))
        return std::nullopt;
    QStringList bundle;
    bool bundleSeen = false;
    Direction sessionDirection = Direction::Unset;
    std::vector<Section> sections;
    const QStringView text(sdp);
    qsizetype start = 0;
    // The `<=` admits a last line without a newline. For "a\nb", of size 3, start goes 0, 2, 4 and
    // the loop ends after "b".
    while (start <= text.size()) {
        qsizetype end = text.indexOf(u'\n', start);
        if (end < 0)
            end = text.size();
        QStringView line = text.mid(start, end - start);
        start = end + 1;
        // SDP lines end in CRLF, and a leftover "\r" would defeat the exact match in directionOf.
        while (line.endsWith(u'\r'))
            line.chop(1);
        if (line.startsWith(u"m=")) {
            Section s;
            const QStringView rest = line.mid(2);
            const qsizetype space = rest.indexOf(u' ');
            // The port does not matter: a bundled section with port 0 still carries media on
            // the bundle's transport (a rejected one leaves the group).
            s.media = (space < 0 ? rest : rest.left(space)).toString();
            sections.push_back(std::move(s));
            continue;
        }
        if (!line.startsWith(u"a="))
            continue;
        if (sections.empty()) {
            // The first BUNDLE group is the one the engine bundles by.
            if (!bundleSeen && line.startsWith(u"a=group:BUNDLE")) {
                bundleSeen = true;
                // 14 is the length of "a=group:BUNDLE", so "a=group:BUNDLE 0 1" yields the mids
                // "0" and "1", in order.
                for (const QStringView mid : line.mid(14).split(u' ', Qt::SkipEmptyParts))
                    bundle.append(mid.toString());
            } else if (const Direction d = directionOf(line); d != Direction::Unset) {
                sessionDirection = d;
            }
            continue;
        }
        // Attributes belong to the latest "m=" line. The first mid counts, while a later direction
        // line overrides an earlier one.
        Section& s = sections.back();
        if (line.startsWith(u"a=ssrc:"))
            s.namesStream = true;
        else if (line.startsWith(u"a=mid:") && s.mid.isNull())
            s.mid = line.mid(6).trimmed().toString();
        else if (const Direction d = directionOf(line); d != Direction::Unset)
            s.direction = d;
    }
    if (bundle.isEmpty())
        return std::nullopt;  // every section on a transport of its own: nothing is mistaken
    const QString& firstMid = bundle.first();
    // The set keeps each lookup below short, so a long group does not multiply the work per
    // section.
    const QSet<QString> bundled(bundle.cbegin(), bundle.cend());
    const Section* first = nullptr;
    for (const Section& s : sections)
        if (!s.mid.isNull() && s.mid == firstMid) {
            first = &s;
            break;
        }
    // A group naming a mid no section has is the engine's to refuse.
    if (!first || carriesRtp(*first))
        return std::nullopt;
    for (qsizetype i = 0; i < qsizetype(sections.size()); ++i) {
        const Section& s = sections[size_t(i)];
        if (&s == first || !carriesRtp(s) || s.namesStream || s.mid.isNull() ||
            !bundled.contains(s.mid))
            continue;
        // The section's own direction wins over the session's, and SDP's default is sendrecv. With
        // "a=recvonly" at session level and none in the section, the result is RecvOnly and the
        // section is skipped.
        const Direction d = s.direction != Direction::Unset        ? s.direction
                            : sessionDirection != Direction::Unset ? sessionDirection
                                                                   : Direction::SendRecv;
        if (d != Direction::SendRecv && d != Direction::SendOnly)
            continue;
        return QStringLiteral(
                   "The %1 section %2 (mid \"%3\") sends without an a=ssrc line while the "
                   "bundle's first section carries no RTP")
            .arg(s.media)
            .arg(i)
            .arg(shown(s.mid));
    }
    return std::nullopt;
}

}  // namespace kelvo::native
