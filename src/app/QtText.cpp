/*
 * Converts between QString and the program's byte strings. Entry names go through Windows-1252 by
 * way of UTF-8. Host paths go byte for byte, so that bytes that are not valid UTF-8 come back
 * unchanged after passing through Qt.
 */
#include "app/QtText.h"

namespace kd {

namespace {

constexpr char16_t kEscapedByte = 0xDC00;

} // namespace

QString DecodeCp1252(std::string_view bytes)
{
    const std::string utf8 = Cp1252ToUtf8(bytes);
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

bool EncodeCp1252(const QString& text, std::string& bytes)
{
    // No character beyond U+FFFF has a byte, and a lone surrogate has no UTF-8 form.
    for (QChar c : text) {
        if (c.isSurrogate()) {
            bytes.clear();
            return false;
        }
    }
    return Utf8ToCp1252(text.toStdString(), bytes);
}

QString DecodeHostPath(std::string_view bytes)
{
    QString out;
    out.reserve(static_cast<qsizetype>(bytes.size()));
    size_t i = 0;
    while (i < bytes.size()) {
        // A length of 0 marks a byte that starts no valid sequence. It becomes one lone surrogate
        // at kEscapedByte plus the byte; for example, a lone 0xE9 becomes U+DCE9, and
        // EncodeHostPath writes it back as 0xE9.
        const size_t n = Utf8SequenceLength(bytes.substr(i));
        if (n == 0) {
            out.append(QChar(char16_t(kEscapedByte + static_cast<unsigned char>(bytes[i]))));
            ++i;
            continue;
        }
        out.append(QString::fromUtf8(bytes.data() + i, static_cast<qsizetype>(n)));
        i += n;
    }
    return out;
}

std::string EncodeHostPath(const QString& path)
{
    std::string out;
    out.reserve(static_cast<size_t>(path.size()));
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char16_t c = path[i].unicode();
        // A proper surrogate pair is one character beyond U+FFFF. It is written as a single UTF-8
        // sequence and takes both places.
        if (QChar::isHighSurrogate(c) && i + 1 < path.size() && QChar::isLowSurrogate(path[i + 1].unicode())) {
            AppendUtf8(out, QChar::surrogateToUcs4(c, path[i + 1].unicode()));
            ++i;
        } else if (c >= kEscapedByte + 0x80 && c <= kEscapedByte + 0xFF) {
            out += char(c - kEscapedByte);
        } else if (QChar::isSurrogate(c)) {
            AppendUtf8(out, 0xFFFD); // no byte stands behind it
        } else {
            AppendUtf8(out, c);
        }
    }
    return out;
}

} // namespace kd
