/*
 * Screens raw client traffic before a local HTTP server sees it, routes parsed requests to
 * handlers and writes their answers. FrontDoor accepts connections, limits them per address and
 * gives each admitted one a Passage. A Passage sends client bytes through RequestGuard to the
 * inner port and brings answers back through AnswerReader. The guard counts requests passed on and
 * the reader counts finished answers; the difference tells the Passage when it may close or time
 * out as idle. Router and Responder stand apart from that chain and work on requests already
 * parsed.
 */
#include "testserver/http.h"

#include <QDateTime>
#include <QHttpServerResponder>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <utility>

#include <sys/socket.h>

namespace kelvo::testserver {

// The scheme must be spelled exactly "Bearer " with its space, 7 characters, which mid(7) skips.
// "Bearer abc" gives "abc"; another scheme or no header gives an empty string.
QString Request::bearerToken() const {
    const QByteArray auth = header("authorization");
    if (!auth.startsWith("Bearer "))
        return {};
    return QString::fromUtf8(auth.mid(7)).trimmed();
}

// Copies of a Responder share this state, so a handler can hand copies to timers and callbacks and
// the request is still answered once.
Responder::Responder(std::shared_ptr<QHttpServerResponder> responder, QTcpSocket* socket)
    : state_(std::make_shared<State>()) {
    state_->responder = std::move(responder);
    state_->socket = socket;
}

// The other answer methods end here. The first call wins and later ones return without writing,
// which lets a time-out and a late result both try to answer.
void Responder::raw(int status, const QByteArray& body, const QByteArray& contentType,
                    const QList<QPair<QByteArray, QByteArray>>& extraHeaders) const {
    if (state_->answered)
        return;
    // Set before the connection check, so an answer to a client that has left is used up too.
    state_->answered = true;
    if (!state_->socket || state_->socket->state() != QAbstractSocket::ConnectedState)
        return;
    auto& r = *state_->responder;
    r.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(status));
    if (!contentType.isEmpty())
        r.writeHeader("Content-Type", contentType);
    for (const auto& [name, value] : extraHeaders)
        r.writeHeader(name, value);
    // AnswerReader finds the end of an answer by this length. An answer without it turns the
    // reader opaque, and the Passage then stops applying its time-outs.
    r.writeHeader("Content-Length", QByteArray::number(body.size()));
    r.writeBody(body);
}

void Responder::json(int status, const Json& body) const {
    raw(status, toJsonBytes(body), "application/json");
}

void Responder::error(int status, const QString& message, const QString& code) const {
    Json body = {{"error", toStd(message)}};
    if (!code.isEmpty())
        body["code"] = toStd(code);
    json(status, body);
}

// Turns a pattern into an anchored expression in which a "{name}" stands for one non-empty path
// segment. "/api/devices/{id}/wake" matches "/api/devices/42/wake" and captures "42", but does not
// match "/api/devices/4/2/wake".
void Router::add(const QString& method, const QString& pattern, Handler handler) {
    QString rx = QRegularExpression::escape(pattern);
    // escape() turned "{name}" into "\{name\}"; each becomes one captured segment.
    rx.replace(QRegularExpression(QStringLiteral(R"(\\\{[A-Za-z0-9_]+\\\})")),
               QStringLiteral("([^/]+)"));
    routes_.push_back(Route{method, QRegularExpression(QLatin1Char('^') + rx + QLatin1Char('$')),
                            std::move(handler)});
}

// Tries the routes in the order they were added and runs the first whose path and method both fit,
// so of two overlapping patterns the earlier one wins.
Router::Match Router::dispatch(Request& request, const Responder& responder) const {
    bool pathKnown = false;
    for (const Route& route : routes_) {
        const auto m = route.pattern.match(request.path);
        if (!m.hasMatch())
            continue;
        // Remembered across the loop so that a path known under another method is reported as
        // WrongMethod and not as None.
        pathKnown = true;
        if (route.method != request.method)
            continue;
        request.params.clear();
        // Capture 0 is the whole match, so the parameters start at 1 and land in params from index
        // 0. Decoding follows matching: a segment "a%2Fb" matches as one segment and reaches the
        // handler as "a/b".
        for (int i = 1; i <= m.lastCapturedIndex(); ++i)
            request.params.append(QUrl::fromPercentEncoding(m.captured(i).toUtf8()));
        route.handler(request, responder);
        return Match::Found;
    }
    return pathKnown ? Match::WrongMethod : Match::None;
}

}  // namespace kelvo::testserver

namespace kelvo::testserver {
namespace {

// The characters HTTP allows in methods and header names. Space and colon are not among them,
// which the header checks in acceptHead rely on.
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArrayView s) {
    if (s.isEmpty())
        return false;
    for (char c : s)
        if (!isTokenChar(c))
            return false;
    return true;
}

// Decimal digits only, as a Content-Length must be; none for anything else or an absurd size.
std::optional<qint64> decimal(QByteArrayView s) {
    // The largest 18-digit number fits a qint64, so the loop below cannot overflow. A sign or a
    // space fails the digit test, so "+5" gives none.
    if (s.isEmpty() || s.size() > 18)
        return std::nullopt;
    qint64 n = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// Phrases for the HTTP codes the guard refuses with; 400 takes the default.
const char* reason(int status) {
    switch (status) {
        case 413:
            return "Content Too Large";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return "Bad Request";
    }
}

}  // namespace

// Ends the guard's work on this connection. The Refused state stops feed's loop and makes it
// return nothing, and refusalBytes later turns the stored refusal into what the client gets.
void RequestGuard::refuse(bool webSocket, int code, const QString& message) {
    state_ = State::Refused;
    pending_.clear();
    refusal_ = Refusal{webSocket, code, message};
}

QByteArray RequestGuard::refusalBytes() const {
    if (!refusal_)
        return {};
    if (refusal_->webSocket) {
        // A server's close frame is never masked: code and reason, at most 125 bytes.
        QByteArray payload;
        // The code goes out high byte first: 1002 is 0x03EA, sent as 0x03 then 0xEA.
        payload.append(char(refusal_->code >> 8)).append(char(refusal_->code & 0xff));
        payload.append(refusal_->message.toUtf8().left(123));
        // 0x88 marks a final frame of the close type. With 2 bytes of code and at most 123 of
        // text, the payload length fits the single length byte.
        return QByteArray(1, char(0x88)) + char(payload.size()) + payload;
    }
    const QByteArray body = toJsonBytes(Json{{"error", toStd(refusal_->message)}});
    return "HTTP/1.1 " + QByteArray::number(refusal_->code) + ' ' + reason(refusal_->code) +
           "\r\nContent-Type: application/json\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Checks one complete head, without its trailing line ends, and builds the copy to pass on in
// forwardedHead_. On success it also picks the state for what follows the head: a body, chunks,
// WebSocket frames or the next head. On false the refusal is already set.
bool RequestGuard::acceptHead(const QByteArray& head) {
    const QList<QByteArray> lines = head.split('\n');
    auto line = [&](qsizetype i) {
        const QByteArray& l = lines[i];
        return l.endsWith('\r') ? QByteArrayView(l).chopped(1) : QByteArrayView(l);
    };
    const auto bad = [this](const QString& message) {
        refuse(false, 400, message);
        return false;
    };
    // METHOD SP TARGET SP HTTP/1.x, nothing else.
    const QByteArrayView start = line(0);
    const qsizetype sp1 = start.indexOf(' ');
    const qsizetype sp2 = sp1 < 0 ? -1 : start.indexOf(' ', sp1 + 1);
    // Rejects, in turn, an empty method, a missing second space or empty target, and a third
    // space. "GET /a HTTP/1.1" has its spaces at 3 and 6 and passes.
    if (sp1 <= 0 || sp2 <= sp1 + 1 || start.indexOf(' ', sp2 + 1) >= 0)
        return bad(QStringLiteral("Malformed request line."));
    const QByteArrayView method = start.first(sp1);
    const QByteArrayView target = start.sliced(sp1 + 1, sp2 - sp1 - 1);
    const QByteArrayView version = start.sliced(sp2 + 1);
    if (!isToken(method))
        return bad(QStringLiteral("Malformed request line."));
    for (char c : target)
        if (uchar(c) <= 0x20 || uchar(c) == 0x7f)
            return bad(QStringLiteral("Malformed request line."));
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return bad(QStringLiteral("Unsupported HTTP version."));

    int hosts = 0;
    std::optional<qint64> length;
    bool chunked = false;
    bool upgrade = false;
    bool connectionClose = false;
    bool keepAlive = false;
    // Only "/ws" speaks WebSocket; elsewhere an "Upgrade" is dropped and the request answered
    // as the plain one it is.
    const qsizetype query = target.indexOf('?');
    // The query is left out of the comparison, so "/ws?x=1" is the socket path while "/ws/" is
    // not.
    const bool socketPath = (query < 0 ? target : target.first(query)) == "/ws";
    // Lines pass with their own line ends, so a head never grows but by the peer header. The
    // last line's end is in what follows the head (see feed).
    const auto ending = [&](qsizetype i) -> QByteArray {
        return i + 1 == lines.size() ? "" : lines[i].endsWith('\r') ? "\r\n" : "\n";
    };
    QByteArray forwarded = start.toByteArray();
    if (peer_.isEmpty()) {
        forwarded += ending(0);
    } else {
        // Right after the request line; a last line's end comes after it.
        const QByteArray peerLine = QByteArray(kPeerHeader) + ": " + peer_;
        // A head that is just a request line has no line end of its own here, so one is put before
        // the peer header; that header's end then comes from the bytes feed appends.
        forwarded += lines.size() == 1 ? "\r\n" + peerLine : ending(0) + peerLine + "\r\n";
    }
    // Reset for each head, since one connection can carry several requests.
    lastLineDropped_ = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArrayView l = line(i);
        // Folded lines are obsolete and a classic way to smuggle a header past a check.
        if (l.isEmpty() || l.front() == ' ' || l.front() == '\t')
            return bad(QStringLiteral("Malformed header."));
        const qsizetype colon = l.indexOf(':');
        // A space is not a token character, so "Host : x" is refused along with a line that has no
        // name or no colon.
        if (colon <= 0 || !isToken(l.first(colon)))
            return bad(QStringLiteral("Malformed header."));
        // Names are compared in lower case, so kPeerHeader has to be lower case for the test below
        // to catch a client's own copy.
        const QByteArray name = l.first(colon).toByteArray().toLower();
        const QByteArray value = l.sliced(colon + 1).toByteArray().trimmed();
        for (char c : value)
            if ((uchar(c) < 0x20 && c != '\t') || uchar(c) == 0x7f)
                return bad(QStringLiteral("Malformed header."));
        // A peer header sent by the client is dropped, so it cannot stand beside or replace the
        // one added above. If the dropped line was the last, feed must also cut its line end.
        if (name == kPeerHeader || (name == "upgrade" && !socketPath)) {
            lastLineDropped_ = i + 1 == lines.size();
            continue;  // not passed on
        }
        forwarded += l.toByteArray() + ending(i);
        if (name == "connection") {
            // The value is a list, so "keep-alive, Upgrade" has to be taken apart before its
            // tokens are compared.
            for (const QByteArray& token : value.toLower().split(',')) {
                connectionClose = connectionClose || token.trimmed() == "close";
                keepAlive = keepAlive || token.trimmed() == "keep-alive";
            }
        }
        if (name == "host") {
            ++hosts;
        } else if (name == "content-length") {
            const auto n = decimal(value);
            // Repeated lengths are accepted when they agree: 5 and 5 pass, 5 and 6 are refused.
            // "5, 5" in one line fails in decimal() because of the comma.
            if (!n || (length && *length != *n))
                return bad(QStringLiteral("Malformed Content-Length."));
            length = n;
        } else if (name == "transfer-encoding") {
            // The value must be "chunked" alone and given once. A list such as "gzip, chunked" is
            // refused, since feedChunks can follow no other coding.
            if (value.compare("chunked", Qt::CaseInsensitive) != 0 || chunked)
                return bad(QStringLiteral("Unsupported Transfer-Encoding."));
            chunked = true;
        } else if (name == "upgrade") {
            upgrade = value.toLower().contains("websocket");
        }
    }
    // HTTP/1.1 needs exactly one Host. HTTP/1.0 may leave it out, and the next check still refuses
    // several.
    if (version == "HTTP/1.1" && hosts != 1)
        return bad(hosts == 0 ? QStringLiteral("Missing Host header.")
                              : QStringLiteral("More than one Host header."));
    if (hosts > 1)
        return bad(QStringLiteral("More than one Host header."));
    // Both at once let two parsers disagree on where the body ends.
    if (chunked && length)
        return bad(QStringLiteral("Both Content-Length and chunked."));
    // An announced length over the limit is refused before the head is passed on; chunked bodies
    // are measured as they arrive in feedChunks.
    if (length && *length > kMaxBodyBytes) {
        refuse(false, 413, QStringLiteral("Request body too large."));
        return false;
    }
    // Counted only once the head has passed every check, as Passage::unanswered() sets this number
    // against the answers that came back.
    ++requests_;
    forwardedHead_ = forwarded;
    // HTTP/1.1 keeps the connection unless told to close; HTTP/1.0 closes it unless asked to keep
    // it.
    closeAfter_ = connectionClose || (version == "HTTP/1.0" && !keepAlive);
    // An upgrade carrying a body, or with a method other than GET, is handled as a plain request
    // and leaves the frame parser unused.
    if (upgrade && socketPath && method == "GET" && !chunked && length.value_or(0) == 0) {
        state_ = State::Frames;
        closeAfter_ = false;
    } else if (chunked) {
        state_ = State::Chunks;
        chunkPart_ = ChunkPart::Size;
        bodyTotal_ = 0;
    } else if (length.value_or(0) > 0) {
        state_ = State::Body;
        remaining_ = *length;
    } else {
        state_ = State::Head;
    }
    return true;
}

// Takes client bytes however they happen to be split and returns those to pass on; unfinished
// heads, chunk lines and frame headers wait in pending_ for the next call. If a refusal occurs,
// the whole call returns nothing, including what it had gathered before.
QByteArray RequestGuard::feed(QByteArrayView in) {
    QByteArray out;
    if (closing())
        return out;
    while (!in.isEmpty() && state_ != State::Refused) {
        switch (state_) {
            case State::Head: {
                // Blank lines before a request are tolerated, as HTTP allows.
                if (pending_.isEmpty() && (in.front() == '\r' || in.front() == '\n')) {
                    in = in.sliced(1);
                    break;
                }
                // Taking one line at a time leaves the bytes after the head in `in`, where the
                // next state reads them as body, chunks or frames.
                const qsizetype newline = in.indexOf('\n');
                const qsizetype take = newline < 0 ? in.size() : newline + 1;
                // Tested before appending, so pending_ does not grow past kMaxHeadBytes even when
                // no line end comes.
                if (pending_.size() + take > kMaxHeadBytes) {
                    refuse(false, 431, QStringLiteral("Request head too large."));
                    break;
                }
                pending_.append(in.first(take));
                in = in.sliced(take);
                if (newline < 0)
                    break;
                // The head ends at its first empty line.
                if (pending_.endsWith("\n\n") || pending_.endsWith("\n\r\n")) {
                    const QByteArray whole = pending_;
                    QByteArray head = whole;
                    // Blank lines were skipped before the head began, so something other than line
                    // ends remains. The length of what is left marks where the cut line ends start
                    // in `whole`.
                    while (head.endsWith('\n') || head.endsWith('\r'))
                        head.chop(1);
                    pending_.clear();
                    if (acceptHead(head)) {
                        // The head's end; without the line end of a last line not passed on.
                        QByteArrayView end = QByteArrayView(whole).sliced(head.size());
                        // The line before the dropped one already brought its own end. Of
                        // "\r\n\r\n" just "\r\n" may follow, or an extra blank line would be read
                        // as the start of the body.
                        if (lastLineDropped_)
                            end = end.sliced(end.startsWith("\r\n") ? 2 : 1);
                        out.append(forwardedHead_).append(end);
                    }
                    // After a request that closes the connection nothing more is read.
                    if (closeAfter_ && state_ == State::Head)
                        return state_ == State::Refused ? QByteArray() : out;
                }
                break;
            }
            case State::Body: {
                // Takes no more than the body still lacks. With 5 bytes remaining and 8 in hand, 5
                // pass and the other 3 are read as the next head.
                const qsizetype take = qsizetype(std::min<qint64>(remaining_, in.size()));
                out.append(in.first(take));
                in = in.sliced(take);
                remaining_ -= take;
                if (remaining_ == 0) {
                    state_ = State::Head;
                    if (closeAfter_)
                        return out;
                }
                break;
            }
            case State::Chunks:
                in = in.sliced(feedChunks(in, out));
                break;
            case State::Frames:
                in = in.sliced(feedFrame(in, out));
                break;
            case State::Refused:
                break;
        }
    }
    return state_ == State::Refused ? QByteArray() : out;
}

// Follows a chunked body and copies its framing unchanged. Each call uses up one run of chunk data
// or one line, or part of either, and returns how many bytes feed must skip.
qsizetype RequestGuard::feedChunks(QByteArrayView in, QByteArray& out) {
    // Size and trailer lines are short; a chunk's data passes as it comes.
    constexpr qsizetype kMaxLine = 4096;
    if (chunkPart_ == ChunkPart::Data) {
        const qsizetype take = qsizetype(std::min<qint64>(remaining_, in.size()));
        out.append(in.first(take));
        remaining_ -= take;
        // The chunk's data is followed by a line end of its own, which DataEnd checks before the
        // next size line.
        if (remaining_ == 0)
            chunkPart_ = ChunkPart::DataEnd;
        return take;
    }
    const qsizetype newline = in.indexOf('\n');
    const qsizetype take = newline < 0 ? in.size() : newline + 1;
    if (pending_.size() + take > kMaxLine) {
        refuse(false, 400, QStringLiteral("Malformed chunked body."));
        return take;
    }
    pending_.append(in.first(take));
    if (newline < 0)
        return take;
    // The line joins the output before it is checked. A refusal below still holds it back, because
    // feed then discards the output.
    QByteArray lineText = pending_;
    out.append(pending_);
    pending_.clear();
    lineText.chop(1);
    if (lineText.endsWith('\r'))
        lineText.chop(1);
    switch (chunkPart_) {
        case ChunkPart::Size: {
            // What follows a semicolon is an extension and plays no part in the size: "1a;x=y"
            // means 26 bytes.
            const qsizetype semicolon = lineText.indexOf(';');
            const QByteArray digits =
                (semicolon < 0 ? lineText : lineText.left(semicolon)).trimmed();
            // Fifteen hex digits stay below 2^60, so neither the size nor the running total can
            // overflow. The character test also stops a sign, which toLongLong would accept.
            bool ok = !digits.isEmpty() && digits.size() <= 15;
            for (char c : digits)
                ok = ok && QByteArrayView("0123456789abcdefABCDEF").contains(c);
            const qint64 size = ok ? digits.toLongLong(&ok, 16) : 0;
            if (!ok) {
                refuse(false, 400, QStringLiteral("Malformed chunked body."));
                break;
            }
            // The limit applies to the sum of the chunks, so many small ones are stopped as well
            // as one large one.
            bodyTotal_ += size;
            if (bodyTotal_ > kMaxBodyBytes) {
                refuse(false, 413, QStringLiteral("Request body too large."));
                break;
            }
            // A zero size ends the data but not the body; trailer lines may follow until an empty
            // one.
            if (size == 0) {
                chunkPart_ = ChunkPart::Trailer;
            } else {
                remaining_ = size;
                chunkPart_ = ChunkPart::Data;
            }
            break;
        }
        case ChunkPart::DataEnd:
            // Text where the line end belongs means that the chunk is longer than its size line
            // said.
            if (!lineText.isEmpty())
                refuse(false, 400, QStringLiteral("Malformed chunked body."));
            chunkPart_ = ChunkPart::Size;
            break;
        case ChunkPart::Trailer:
            if (lineText.isEmpty())
                state_ = State::Head;  // the body is complete
            // Claiming the whole input as used ends feed's loop, so bytes after a closing request
            // are dropped.
            if (lineText.isEmpty() && closeAfter_)
                return in.size();  // nothing after it is read
            break;
        case ChunkPart::Data:
            break;
    }
    return take;
}

// Gathers one frame header in pending_, checks it and passes it on, then lets that many payload
// bytes through as they come. It returns the bytes used, like feedChunks.
qsizetype RequestGuard::feedFrame(QByteArrayView in, QByteArray& out) {
    if (remaining_ > 0) {
        const qsizetype take = qsizetype(std::min<qint64>(remaining_, in.size()));
        out.append(in.first(take));
        remaining_ -= take;
        return take;
    }
    // A frame header: two bytes, 2 or 8 more for a long length, 4 for the mask.
    const auto needed = [this]() -> qsizetype {
        // The full header size is known once the second byte is there: 6 bytes for a short frame,
        // 8 when its low seven bits are 126, 14 when they are 127. So the loop below asks again
        // after each byte.
        if (pending_.size() < 2)
            return 2;
        const int len7 = uchar(pending_[1]) & 0x7f;
        return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
    };
    qsizetype used = 0;
    while (pending_.size() < needed() && used < in.size())
        pending_.append(in[used++]);
    if (pending_.size() < needed())
        return used;
    // The top bit of the second byte says whether the frame is masked.
    if ((uchar(pending_[1]) & 0x80) == 0) {
        refuse(true, 1002, QStringLiteral("Client frames must be masked."));
        return used;
    }
    const int len7 = uchar(pending_[1]) & 0x7f;
    quint64 length = quint64(len7);
    if (len7 == 126) {
        // Two bytes, high one first: 0x01 0x00 gives 256.
        length = (quint64(uchar(pending_[2])) << 8) | uchar(pending_[3]);
    } else if (len7 == 127) {
        length = 0;
        for (int i = 2; i < 10; ++i)
            length = (length << 8) | uchar(pending_[i]);
    }
    // Compared unsigned, so a huge 8-byte length is refused here and cannot become a negative
    // remaining_ further down.
    if (length > quint64(kMaxFrameBytes)) {
        refuse(true, 1009, QStringLiteral("Frame too large."));
        return used;
    }
    out.append(pending_);
    pending_.clear();
    // An empty frame leaves 0, and the next byte starts a new header.
    remaining_ = qint64(length);
    return used;
}

}  // namespace kelvo::testserver

namespace kelvo::testserver {
namespace {

// A complete answer written by the front door itself, for the time-out and the connection limit;
// the HTTP server takes no part in it.
QByteArray errorAnswer(int status, const char* reasonPhrase, const QString& message) {
    const QByteArray body = toJsonBytes(Json{{"error", toStd(message)}});
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase +
           "\r\nContent-Type: application/json\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Follows the HTTP server's answers on one connection, to know when every request passed on
// has been answered: heads and the bodies their Content-Length announces. Once it sees a
// "101", or an answer it cannot frame, the rest passes unread. It can add "Connection: close"
// to the head of an answer that is the connection's last.
class AnswerReader {
public:
    // The bytes to send on; `last` says whether the answer whose head completes here is the
    // connection's last.
    QByteArray feed(QByteArrayView in, const std::function<bool()>& last) {
        QByteArray out;
        while (!in.isEmpty()) {
            if (opaque_) {
                out.append(in);
                break;
            }
            // Body bytes pass unread. The answer counts as given when its last byte has passed,
            // not when its head was seen.
            if (remaining_ > 0) {
                const qsizetype take = qsizetype(std::min<qint64>(remaining_, in.size()));
                out.append(in.first(take));
                in = in.sliced(take);
                remaining_ -= take;
                if (remaining_ == 0)
                    ++answered_;
                continue;
            }
            // The head is held back until complete, because completeHead may still have to add a
            // header to it.
            const qsizetype newline = in.indexOf('\n');
            const qsizetype take = newline < 0 ? in.size() : newline + 1;
            head_.append(in.first(take));
            in = in.sliced(take);
            if (head_.size() > RequestGuard::kMaxHeadBytes) {
                opaque_ = true;
                out.append(head_);
                head_.clear();
                continue;
            }
            if (!head_.endsWith("\r\n\r\n") && !head_.endsWith("\n\n"))
                continue;
            out.append(completeHead(last));
        }
        return out;
    }
    int answered() const { return answered_; }
    bool opaque() const { return opaque_; }

private:
    QByteArray completeHead(const std::function<bool()>& last) {
        QByteArray head = std::exchange(head_, {});
        // In "HTTP/1.1 200 OK" the status is the three characters from offset 9.
        const int status = head.mid(9, 3).toInt();
        if (status == 101) {
            opaque_ = true;  // a WebSocket from here on
            return head;
        }
        // Not counted as an answer, so the request stays unanswered until its final head arrives.
        if (status >= 100 && status < 200)
            return head;  // an interim answer; the final one follows
        std::optional<qint64> length;
        bool close = false;
        for (const QByteArray& raw : head.split('\n')) {
            const QByteArray line = raw.trimmed().toLower();
            if (line.startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
            else if (line.startsWith("transfer-encoding:"))
                opaque_ = true;
            else if (line.startsWith("connection:") && line.contains("close"))
                close = true;
        }
        // These two have no body whatever length they announce; waiting for one would swallow the
        // next answer's head.
        if (status == 204 || status == 304)
            length = 0;
        if (!length)
            opaque_ = true;
        // last() compares against the answers counted so far, so it must be asked before answered_
        // goes up below.
        if (!close && last()) {
            // Cuts the blank line but keeps the last header's line end, then adds the new header
            // and a fresh blank line.
            head.chop(head.endsWith("\r\n\r\n") ? 2 : 1);
            head.append("Connection: close\r\n\r\n");
        }
        remaining_ = length.value_or(0);
        // An empty body never reaches the counting branch in feed, so it is counted here. Opaque
        // answers are not counted, and the Passage therefore asks opaque() before relying on the
        // number.
        if (!opaque_ && remaining_ == 0)
            ++answered_;
        return head;
    }

    QByteArray head_;
    qint64 remaining_ = 0;
    int answered_ = 0;
    bool opaque_ = false;
};

// One client connection and its link to the HTTP server, opened once the client's first
// complete request head passes. Deletes itself once both are closed.
class Passage : public QObject {
public:
    // The door owns the Passage, and the Passage owns both sockets. `refusals` refers to the
    // door's own counter, and `gone` is called on destruction.
    Passage(QTcpSocket* client, quint16 innerPort, int& refusals, FrontDoor* door,
            std::function<void()> gone)
        : QObject(door),
          client_(client),
          innerPort_(innerPort),
          refusals_(refusals),
          door_(door),
          gone_(std::move(gone)) {
        client_->setParent(this);
        inner_ = new QTcpSocket(this);
        guard_.setPeer(client_->peerAddress().toString().toUtf8());
        idleSinceMs_ = door_->nowMs();
        connect(client_, &QTcpSocket::readyRead, this, &Passage::fromClient);
        connect(inner_, &QTcpSocket::readyRead, this, &Passage::fromServer);
        connect(client_, &QTcpSocket::disconnected, this, &Passage::clientGone);
        connect(inner_, &QTcpSocket::disconnected, this, &Passage::serverGone);
        // A connection attempt that fails does not emit disconnected, so without this the client
        // would stay open with no server behind it.
        connect(inner_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
            if (inner_->state() == QAbstractSocket::UnconnectedState)
                serverGone();
        });
        connect(door_, &FrontDoor::tick, this, &Passage::checkTimeouts);
        // Bytes that arrived before readyRead was connected give no further signal, so they are
        // read now.
        fromClient();
    }
    // Gives the address its connection slot back, whichever way the Passage ended.
    ~Passage() override { gone_(); }

private:
    void fromClient() {
        const QByteArray in = client_->readAll();
        if (refused_ || closed_ || in.isEmpty())
            return;  // after a refusal, read and drop
        // The request clock starts when the guard goes from idle to mid-request. More bytes of the
        // same request do not restart it, so sending slowly does not gain time.
        const bool wasMid = guard_.midRequest();
        const QByteArray out = guard_.feed(in);
        const qint64 now = door_->nowMs();
        if (!wasMid && guard_.midRequest())
            requestStartedMs_ = now;
        idleSinceMs_ = now;
        if (!out.isEmpty()) {
            // The HTTP server hears of a connection only once it has a whole head to read, so
            // clients that never finish one hold a single descriptor each.
            if (!innerOpened_) {
                innerOpened_ = true;
                inner_->connectToHost(QHostAddress::LocalHost, innerPort_);
            }
            // The inner socket may still be connecting; it buffers the bytes and sends them once
            // connected.
            inner_->write(out);
        }
        if (guard_.refusal())
            refuse();
    }

    int unanswered() const { return guard_.requests() - answers_.answered(); }

    void fromServer() {
        const QByteArray in = inner_->readAll();
        if (refused_ || closed_ || in.isEmpty())
            return;
        // The answer to the last request of a connection that asked to close says so.
        const QByteArray out = answers_.feed(in, [this]() {
            // True while the head of the last answer is being completed: with 3 requests passed on
            // and 2 answered, this is the third.
            return guard_.closing() && answers_.answered() + 1 == guard_.requests();
        });
        client_->write(out);
        idleSinceMs_ = door_->nowMs();
        // Closing waits until the requests already passed on have been answered, so pipelined ones
        // do not lose their answers.
        if (guard_.closing() && !answers_.opaque() && unanswered() <= 0)
            closeWhenWritten();
    }

    // Every time-out leaves an answered connection: a waiting request or WebSocket is the
    // server's to finish, not the client's.
    void checkTimeouts(qint64 now) {
        if (refused_ || closed_ || guard_.inWebSocket() || answers_.opaque())
            return;
        // An unfinished request is measured from its first byte, an idle connection from the last
        // traffic in either direction.
        if (guard_.midRequest()) {
            if (now - requestStartedMs_ >= FrontDoor::kRequestTimeoutMs) {
                client_->write(errorAnswer(408, "Request Timeout",
                                           QStringLiteral("The request took too long.")));
                closeWhenWritten();
            }
        } else if (unanswered() <= 0 && now - idleSinceMs_ >= FrontDoor::kIdleTimeoutMs) {
            closeWhenWritten();
        }
    }

    // Its last bytes go out, then the connection closes, whatever the client still sends.
    void closeWhenWritten() {
        // Set before abort(), which can emit disconnected at once and lead back into fromServer;
        // nothing more may be written then.
        closed_ = true;
        if (inner_->state() != QAbstractSocket::UnconnectedState)
            inner_->abort();
        // This sends the buffered bytes first and closes afterwards; the timer below ends it if
        // the client does not take them.
        client_->disconnectFromHost();
        QTimer::singleShot(2000, this, [this]() { client_->abort(); });
    }

    // The client gets its answer; the request goes no further. Its write side is shut once the
    // answer is out, and what it still sends is read and dropped until it closes (or 2 s pass),
    // so a client in the middle of a large body still reads the answer rather than a reset.
    void refuse() {
        // Must come before inner_->abort(): serverGone returns early on it, and would otherwise
        // close the client before the refusal is written.
        refused_ = true;
        ++refusals_;
        inner_->abort();
        client_->write(guard_.refusalBytes());
        client_->flush();
        // flush() may already have sent it all, in which case no further signal comes; hence the
        // direct call as well.
        connect(client_, &QTcpSocket::bytesWritten, this, &Passage::shutWhenWritten);
        shutWhenWritten();
        QTimer::singleShot(2000, this, [this]() { client_->abort(); });
    }

    void shutWhenWritten() {
        if (shut_ || client_->bytesToWrite() > 0)
            return;
        // bytesWritten can fire more than once, but the write side is shut once. Reading stays
        // open, so fromClient can go on dropping input.
        shut_ = true;
        ::shutdown(int(client_->socketDescriptor()), SHUT_WR);
    }

    void clientGone() {
        if (inner_->state() != QAbstractSocket::UnconnectedState)
            inner_->disconnectFromHost();
        finish();
    }

    void serverGone() {
        if (refused_)
            return;
        // Collects what the server sent just before closing; without this the end of the last
        // answer could be lost.
        fromServer();
        if (client_->state() != QAbstractSocket::UnconnectedState)
            client_->disconnectFromHost();
        finish();
    }

    // Both disconnect handlers end here, and the later one deletes. It is deferred because a
    // signal of a child socket may still be running.
    void finish() {
        if (client_->state() == QAbstractSocket::UnconnectedState &&
            inner_->state() == QAbstractSocket::UnconnectedState)
            deleteLater();
    }

    QTcpSocket* client_;
    QTcpSocket* inner_;
    quint16 innerPort_;
    int& refusals_;
    FrontDoor* door_;
    std::function<void()> gone_;
    RequestGuard guard_;
    AnswerReader answers_;
    qint64 requestStartedMs_ = 0;
    qint64 idleSinceMs_ = 0;
    bool innerOpened_ = false;
    bool refused_ = false;
    bool closed_ = false;
    bool shut_ = false;
};

}  // namespace

// One ticker serves all passages, so a time-out is noticed up to about 250 ms after it is due.
FrontDoor::FrontDoor(QObject* parent) : QObject(parent), server_(std::make_unique<QTcpServer>()) {
    connect(server_.get(), &QTcpServer::newConnection, this, &FrontDoor::accept);
    auto* ticker = new QTimer(this);
    connect(ticker, &QTimer::timeout, this, [this]() { emit tick(nowMs()); });
    ticker->start(250);
}

FrontDoor::~FrontDoor() {
    // The connections go first: each tells perClient_ it is gone.
    const QObjectList open = children();
    // Deleting them here and not in ~QObject matters: by then perClient_ is destroyed, and the
    // passages still call back into it. The copied list stays valid while children() shrinks.
    for (QObject* child : open)
        delete child;
}

// The passages take both their stamps and the tick from here, so replacing clock_ moves the
// time-outs with it.
qint64 FrontDoor::nowMs() const {
    return clock_ ? clock_() : QDateTime::currentMSecsSinceEpoch();
}

// Returns the port in use, which matters when port 0 lets the system choose, or 0 if listening
// failed.
quint16 FrontDoor::listen(const QHostAddress& host, quint16 port, quint16 innerPort) {
    innerPort_ = innerPort;
    if (!server_->listen(host, port))
        return 0;
    return server_->serverPort();
}

void FrontDoor::accept() {
    // One newConnection signal can stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket* client = server_->nextPendingConnection()) {
        client->setParent(nullptr);
        const QString address = client->peerAddress().toString();
        // The lookup creates a count of 0 for a new address, and the reference lets the increment
        // below change the stored value.
        int& open = perClient_[address];
        if (open >= kMaxConnectionsPerClient) {
            // Answered and closed at once; the connections it already holds go on.
            ++refusals_;
            client->setParent(this);
            client->write(errorAnswer(429, "Too Many Requests",
                                      QStringLiteral("Too many connections from this address.")));
            // No Passage looks after this socket, so it deletes itself once disconnected. The
            // timer below has it as context and lapses with it.
            connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
            client->disconnectFromHost();
            QTimer::singleShot(2000, client, [client]() { client->abort(); });
            continue;
        }
        ++open;
        new Passage(client, innerPort_, refusals_, this, [this, address]() {
            // Dropping the entry at 0 keeps the map to addresses that have connections open.
            if (--perClient_[address] <= 0)
                perClient_.remove(address);
        });
    }
}

}  // namespace kelvo::testserver
