/*
 * Writes a JSON value recursively into one string and hashes that string's bytes. Objects, arrays
 * and strings are written here, where key order and escaping are fixed, while numbers, booleans
 * and null go through dumpJson. A change to even one output byte changes the hash, so it would no
 * longer match the one the service computes.
 */
#include "app/host/host_payload.h"

#include <QCryptographicHash>
#include <algorithm>
#include <vector>

namespace kelvo::app {

namespace {

void appendString(std::string& out, const std::string& utf8) {
    out.push_back('"');
    static const char* kHex = "0123456789abcdef";
    // Going byte by byte is enough: every byte of a multi-byte UTF-8 character is 0x80 or above,
    // so it matches no case and is copied unchanged.
    for (const char ch : utf8) {
        // Where char is signed, bytes from 0x80 up would be negative and wrongly pass the test for
        // control characters.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0x0F]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

void appendCanonical(std::string& out, const Json& value, int depth) {
    // The root has depth 0, so a value at kMaxJsonDepth is still written and anything deeper
    // becomes null, which bounds the recursion.
    if (depth > kMaxJsonDepth) {
        out += "null";
        return;
    }
    if (value.is_array()) {
        out.push_back('[');
        bool first = true;
        for (const Json& item : value) {
            if (!first)
                out.push_back(',');
            first = false;
            appendCanonical(out, item, depth + 1);
        }
        out.push_back(']');
        return;
    }
    if (value.is_object()) {
        // Sorted as UTF-16 code units, as the service sorts them; UTF-8 byte order differs for
        // characters beyond the basic plane.
        std::vector<std::pair<QString, const Json*>> entries;
        entries.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it)
            entries.emplace_back(toQString(it.key()), &it.value());
        // For example, U+1F600 starts with the unit D83D and sorts before U+FF5E, although its
        // first UTF-8 byte, F0, is above EF.
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return QString::compare(a.first, b.first, Qt::CaseSensitive) < 0;
        });
        out.push_back('{');
        bool first = true;
        for (const auto& [key, item] : entries) {
            if (!first)
                out.push_back(',');
            first = false;
            appendString(out, toStd(key));
            out.push_back(':');
            appendCanonical(out, *item, depth + 1);
        }
        out.push_back('}');
        return;
    }
    if (value.is_string()) {
        appendString(out, value.get<std::string>());
        return;
    }
    out += dumpJson(value);
}

}  // namespace

std::string canonicalHostPayload(const Json& value) {
    std::string out;
    appendCanonical(out, value, 0);
    return out;
}

QString hostPayloadHash(const Json& value) {
    const std::string text = canonicalHostPayload(value);
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256)
            .toHex());
}

}  // namespace kelvo::app
