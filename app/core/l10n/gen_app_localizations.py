#!/usr/bin/env python3
"""Turns the catalogue (English and Arabic side by side) into the C++ catalogue classes.

Usage: gen_app_localizations.py CATALOGUE OUT_HEADER OUT_SOURCE
       gen_app_localizations.py --check CATALOGUE

The catalogue format, one entry per block:

    # a comment
    [cancel]
    en: Cancel
    ar: إلغاء

    [askTitle(name: name)]
    en: {name} asks to see your screen
    ar: {name} يطلب رؤية شاشتك

A text is the rest of its line; wrap it in double quotes to keep blanks at either end. `{param}`
puts a parameter in, `{{` and `}}` are literal braces. Parameter kinds decide how a value is put
in, so the bidi rules are kept in one place:
    text  (default) as it is;
    name  a user-supplied name: wrapped in FSI..PDI in both languages, unless empty;
    code  a code or identifier: wrapped in LRI..PDI in the Arabic text;
    int   a 64-bit integer written with ASCII digits, wrapped in LRI..PDI in the Arabic text.

Any fault (an entry without one of the languages, a duplicate, an unknown parameter, Arabic-Indic
digits in the Arabic text) fails with the entry named, so the build stops.
"""
import re
import sys

LANGUAGES = ("en", "ar")
KINDS = ("text", "name", "code", "int")
RESERVED = {
    # C++ keywords and names a QObject subclass already has.
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class",
    "const", "constexpr", "continue", "default", "delete", "do", "double", "else", "enum",
    "explicit", "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline",
    "int", "long", "mutable", "namespace", "new", "not", "operator", "or", "private", "protected",
    "public", "register", "return", "short", "signed", "sizeof", "static", "struct", "switch",
    "template", "this", "throw", "true", "try", "typedef", "typeid", "typename", "union",
    "unsigned", "using", "virtual", "void", "volatile", "while", "import", "module", "function",
    "var", "let", "in", "of", "null", "undefined", "objectName", "parent", "destroyed",
    "deleteLater", "children", "localeTag", "entryCount", "entryName", "entryTemplate", "text",
    "arabic", "property", "signal", "readonly", "required",
}
HEADER_RE = re.compile(r"^\[([A-Za-z_][A-Za-z0-9_]*)(?:\((.*)\))?\]$")
PARAM_RE = re.compile(r"^([A-Za-z_][A-Za-z0-9_]*)(?:\s*:\s*([a-z]+))?$")


class CatalogueError(Exception):
    pass


def parse_text(raw):
    raw = raw.rstrip()
    if len(raw) >= 2 and raw.startswith('"') and raw.endswith('"'):
        return raw[1:-1]
    return raw


def split_template(text, params, where):
    """Returns a list of ('lit', str) / ('param', name) pieces."""
    pieces = []
    i = 0
    lit = []
    while i < len(text):
        c = text[i]
        if text.startswith("{{", i):
            lit.append("{")
            i += 2
        elif text.startswith("}}", i):
            lit.append("}")
            i += 2
        elif c == "{":
            end = text.find("}", i)
            if end < 0:
                raise CatalogueError(f"{where}: unclosed '{{'")
            name = text[i + 1:end]
            if name not in params:
                raise CatalogueError(f"{where}: unknown parameter {{{name}}}")
            if lit:
                pieces.append(("lit", "".join(lit)))
                lit = []
            pieces.append(("param", name))
            i = end + 1
        elif c == "}":
            raise CatalogueError(f"{where}: stray '}}' (write '}}}}')")
        else:
            lit.append(c)
            i += 1
    if lit:
        pieces.append(("lit", "".join(lit)))
    return pieces


def parse(path):
    entries = []
    names = {}
    current = None
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for number, line in enumerate(lines, 1):
        where = f"{path}:{number}"
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        m = HEADER_RE.match(stripped)
        if m:
            name = m.group(1)
            if name in RESERVED:
                raise CatalogueError(f"{where}: entry name '{name}' is reserved")
            if name in names:
                raise CatalogueError(f"{where}: entry '{name}' already defined at line {names[name]}")
            names[name] = number
            params = []
            if m.group(2) is not None and m.group(2).strip():
                for p in m.group(2).split(","):
                    pm = PARAM_RE.match(p.strip())
                    if not pm:
                        raise CatalogueError(f"{where}: bad parameter '{p.strip()}'")
                    kind = pm.group(2) or "text"
                    if kind not in KINDS:
                        raise CatalogueError(f"{where}: unknown parameter kind '{kind}'")
                    if any(q[0] == pm.group(1) for q in params):
                        raise CatalogueError(f"{where}: parameter '{pm.group(1)}' given twice")
                    params.append((pm.group(1), kind))
            current = {"name": name, "params": params, "line": number, "texts": {}}
            entries.append(current)
            continue
        lm = re.match(r"^([a-z]{2}):(?: (.*))?$", stripped)
        if not lm:
            raise CatalogueError(f"{where}: expected '[name]', 'en: text' or 'ar: text'")
        if current is None:
            raise CatalogueError(f"{where}: text before the first entry")
        lang = lm.group(1)
        if lang not in LANGUAGES:
            raise CatalogueError(f"{where}: unknown language '{lang}' in entry '{current['name']}'")
        if lang in current["texts"]:
            raise CatalogueError(f"{where}: entry '{current['name']}' has two '{lang}' texts")
        text = parse_text(lm.group(2) or "")
        if not text:
            raise CatalogueError(f"{where}: entry '{current['name']}' has an empty '{lang}' text")
        current["texts"][lang] = text
    for e in entries:
        for lang in LANGUAGES:
            if lang not in e["texts"]:
                raise CatalogueError(
                    f"{path}:{e['line']}: entry '{e['name']}' has no '{lang}' text")
        pnames = [p[0] for p in e["params"]]
        e["pieces"] = {}
        for lang in LANGUAGES:
            where = f"{path}:{e['line']}: entry '{e['name']}' ({lang})"
            pieces = split_template(e["texts"][lang], pnames, where)
            used = {p[1] for p in pieces if p[0] == "param"}
            for p in pnames:
                if p not in used:
                    raise CatalogueError(f"{where}: parameter {{{p}}} is not used")
            e["pieces"][lang] = pieces
        if re.search("[\u0660-\u0669\u06F0-\u06F9]", e["texts"]["ar"]):
            raise CatalogueError(
                f"{path}:{e['line']}: entry '{e['name']}': Arabic texts use Western digits")
    if not entries:
        raise CatalogueError(f"{path}: no entries")
    return entries


def cxx_string(s):
    out = []
    for ch in s:
        o = ord(ch)
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif 0x20 <= o < 0x7F:
            out.append(ch)
        elif o <= 0xFFFF:
            out.append("\\u%04X" % o)
        else:
            out.append("\\U%08X" % o)
    return 'u"' + "".join(out) + '"'


CPP_TYPE = {"text": "const QString&", "name": "const QString&", "code": "const QString&",
            "int": "qint64"}


def param_expr(name, kind, lang):
    if kind == "text":
        return name
    if kind == "name":
        return f"isolateName({name})"
    if kind == "code":
        return f"isolateCode({name})" if lang == "ar" else name
    if kind == "int":
        n = f"QString::number({name})"
        return f"isolateCode({n})" if lang == "ar" else n


def concat(pieces, params, lang):
    kinds = dict(params)
    parts = []
    for kind, value in pieces:
        if kind == "lit":
            parts.append(f"QString::fromUtf16({cxx_string(value)})")
        else:
            parts.append(f"QString({param_expr(value, kinds[value], lang)})")
    if not parts:
        return "QString()"
    return " + ".join(parts)


def generate(entries, header_path, source_path):
    plain = [e for e in entries if not e["params"]]
    h = []
    h.append("// Generated from app_localizations.catalog by gen_app_localizations.py. Do not edit.")
    h.append("#pragma once\n")
    h.append("#include <QObject>\n#include <QString>\n#include <QtQml/qqmlregistration.h>\n")
    h.append("namespace kelvo::app {\n")
    h.append("// The catalogue of interface texts: one named entry per text, in English and Arabic.")
    h.append("// Entries are told apart by name, never looked up by their English wording.")
    h.append("class AppLocalizations : public QObject {")
    h.append("    Q_OBJECT")
    h.append("    QML_ELEMENT")
    h.append('    QML_UNCREATABLE("Catalogues come from l10nFor")')
    h.append("    Q_PROPERTY(QString localeTag READ localeTag CONSTANT)")
    for e in plain:
        h.append(f"    Q_PROPERTY(QString {e['name']} READ {e['name']} CONSTANT)")
    h.append("\npublic:")
    h.append("    ~AppLocalizations() override;")
    h.append("    // \"en\" or \"ar\".")
    h.append("    QString localeTag() const;")
    h.append("    bool isArabic() const { return arabic_; }\n")
    for e in plain:
        h.append(f"    QString {e['name']}() const {{ return text({entries.index(e)}); }}")
    for e in entries:
        if e["params"]:
            args = ", ".join(f"{CPP_TYPE[k]} {n}" for n, k in e["params"])
            h.append(f"    Q_INVOKABLE QString {e['name']}({args}) const;")
    h.append(f"\n    static constexpr int kEntryCount = {len(entries)};")
    h.append("    // The entries by position, for completeness checks and the gallery: the entry's name and")
    h.append("    // its text in this catalogue, with parameters left as {name}.")
    h.append("    static QString entryName(int index);")
    h.append("    QString entryTemplate(int index) const;")
    h.append("    static int entryParameterCount(int index);")
    h.append("\nprotected:")
    h.append("    explicit AppLocalizations(bool arabic, QObject* parent = nullptr);\n")
    h.append("private:")
    h.append("    QString text(int index) const;")
    h.append("    bool arabic_;")
    h.append("};\n")
    for cls, ar in (("AppLocalizationsEn", "false"), ("AppLocalizationsAr", "true")):
        h.append(f"class {cls} final : public AppLocalizations {{")
        h.append("    Q_OBJECT")
        h.append("public:")
        h.append(f"    explicit {cls}(QObject* parent = nullptr) : AppLocalizations({ar}, parent) {{}}")
        h.append("};\n")
    h.append("}  // namespace kelvo::app")

    c = []
    c.append("// Generated from app_localizations.catalog by gen_app_localizations.py. Do not edit.")
    c.append('#include "app_localizations.h"\n')
    c.append("namespace kelvo::app {")
    c.append("namespace {\n")
    c.append("constexpr const char16_t* kNames[] = {")
    for e in entries:
        c.append(f"    {cxx_string(e['name'])},")
    c.append("};")
    c.append("constexpr int kParameterCounts[] = {")
    c.append("    " + ", ".join(str(len(e["params"])) for e in entries) + ",")
    c.append("};")
    for lang in LANGUAGES:
        c.append(f"constexpr const char16_t* k{lang.capitalize()}[] = {{")
        for e in entries:
            c.append(f"    {cxx_string(e['texts'][lang])},")
        c.append("};")
    c.append("""
// A user-supplied name keeps its own direction inside a sentence of either direction.
QString isolateName(const QString& s) {
    return s.isEmpty() ? s : QChar(0x2068) + s + QChar(0x2069);
}
// Codes and numbers read left to right inside Arabic text ("123 456" would otherwise show
// reversed).
QString isolateCode(const QString& s) {
    return s.isEmpty() ? s : QChar(0x2066) + s + QChar(0x2069);
}
[[maybe_unused]] void keepHelpers() {
    (void)&isolateName;
    (void)&isolateCode;
}

}  // namespace

AppLocalizations::AppLocalizations(bool arabic, QObject* parent) : QObject(parent), arabic_(arabic) {}
AppLocalizations::~AppLocalizations() = default;

QString AppLocalizations::localeTag() const {
    return arabic_ ? QStringLiteral("ar") : QStringLiteral("en");
}

QString AppLocalizations::text(int index) const {
    return QString::fromUtf16(arabic_ ? kAr[index] : kEn[index]);
}

QString AppLocalizations::entryName(int index) {
    return index >= 0 && index < kEntryCount ? QString::fromUtf16(kNames[index]) : QString();
}

QString AppLocalizations::entryTemplate(int index) const {
    return index >= 0 && index < kEntryCount ? text(index) : QString();
}

int AppLocalizations::entryParameterCount(int index) {
    return index >= 0 && index < kEntryCount ? kParameterCounts[index] : 0;
}
""")
    for e in entries:
        if not e["params"]:
            continue
        args = ", ".join(f"{CPP_TYPE[k]} {n}" for n, k in e["params"])
        c.append(f"QString AppLocalizations::{e['name']}({args}) const {{")
        c.append(f"    if (arabic_) return {concat(e['pieces']['ar'], e['params'], 'ar')};")
        c.append(f"    return {concat(e['pieces']['en'], e['params'], 'en')};")
        c.append("}\n")
    c.append("}  // namespace kelvo::app")

    write_if_changed(header_path, "\n".join(h) + "\n")
    write_if_changed(source_path, "\n".join(c) + "\n")


def write_if_changed(path, content):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == content:
                return
    except OSError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(content)


def main(argv):
    try:
        if len(argv) == 3 and argv[1] == "--check":
            entries = parse(argv[2])
            print(f"{len(entries)} entries")
            return 0
        if len(argv) != 4:
            print(__doc__, file=sys.stderr)
            return 2
        generate(parse(argv[1]), argv[2], argv[3])
        return 0
    except CatalogueError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
