// The window's side of the text boundary: entry names and host paths as
// QStrings, and back.
#include <gtest/gtest.h>

#include <string>

#include <QString>

#include "app/QtText.h"

using namespace kd;

TEST(Text, HostPathsComeBackByteForByte)
{
    struct Case {
        std::string bytes;
        QString shown; // empty: only the round trip is checked
    } cases[] = {
        {"/tmp/plain.mas", "/tmp/plain.mas"},
        {"/tmp/caf\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80.mas", QString::fromUtf8("/tmp/caf\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80.mas")},
        {"/tmp/caf\xe9.mas", QStringLiteral("/tmp/caf") + QChar(0xDCE9) + QStringLiteral(".mas")},
        {"\xff\xfe", QString(QChar(0xDCFF)) + QChar(0xDCFE)},
        {"\xe2\x82", {}},         // a sequence cut short
        {"\xc0\xaf", {}},         // an overlong '/'
        {"\xed\xa0\x80", {}},     // a surrogate written as UTF-8
        {"\xf4\x90\x80\x80", {}}, // beyond U+10FFFF
        {"a\x80" "b\xbf", {}},        // stray continuation bytes
    };
    for (const auto& c : cases) {
        QString decoded = DecodeHostPath(c.bytes);
        if (!c.shown.isEmpty()) {
            EXPECT_EQ(decoded, c.shown) << c.bytes;
        }
        EXPECT_EQ(EncodeHostPath(decoded), c.bytes) << c.bytes;
    }
    // Every pair of bytes, whatever it is, survives the trip.
    for (int a = 1; a < 256; ++a)
        for (int b = 1; b < 256; ++b) {
            std::string bytes{char(a), char(b), char(0xA9)};
            ASSERT_EQ(EncodeHostPath(DecodeHostPath(bytes)), bytes) << a << " " << b;
        }
    // A lone surrogate that no byte stands behind is written as U+FFFD.
    EXPECT_EQ(EncodeHostPath(QString(QChar(0xD800))), "\xef\xbf\xbd");
}

TEST(Text, Windows1252Names)
{
    std::string bytes = "\x80\x81\x8d\x9f\xe9z";
    QString s = DecodeCp1252(bytes);
    ASSERT_EQ(s.size(), 6);
    EXPECT_EQ(s[0].unicode(), 0x20AC);
    EXPECT_EQ(s[1].unicode(), 0x81); // undefined bytes become the control character of the same number
    EXPECT_EQ(s[2].unicode(), 0x8D);
    EXPECT_EQ(s[3].unicode(), 0x178);
    EXPECT_EQ(s[4].unicode(), 0xE9);
    EXPECT_EQ(Cp1252ToUtf8(bytes), s.toStdString());

    std::string back;
    ASSERT_TRUE(EncodeCp1252(s, back));
    EXPECT_EQ(back, bytes);
    EXPECT_FALSE(EncodeCp1252(QString::fromUtf8("\xe4\xb8\xad"), back));
}
