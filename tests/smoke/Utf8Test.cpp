#include <gtest/gtest.h>

#include "platform/Platform.h"

using zel::platform::FromUtf8;
using zel::platform::FromUtf8Lossless;
using zel::platform::ToUtf8;

TEST(Utf8, RoundTripsAndReplacesInvalidBytes) {
    const std::wstring text = L"ZEL \u00e9\u4e2d\U0001F600";
    EXPECT_EQ(FromUtf8(ToUtf8(text)), text);
    EXPECT_EQ(FromUtf8("a\xff" "b"), L"a\uFFFD" L"b");
    EXPECT_EQ(FromUtf8("\xe4\xb8"), L"\uFFFD\uFFFD");
}

// File names and arguments are bytes: every byte string decodes to a text
// that encodes back to the very bytes, and only 00 ever becomes U+0000.
TEST(Utf8, LosslessDecodingGivesBackTheBytes) {
    struct Case {
        const char* what;
        std::string bytes;
        std::wstring text;
    };
    const Case cases[] = {
        {"plain UTF-8", "fw-\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80.bin", L"fw-\u00e9\u4e2d\U0001F600.bin"},
        {"Latin-1 bytes", "fw-\xe9\xff.bin", L"fw-\xdce9\xdcff.bin"},
        {"overlong NUL", std::string("a\xc0\x80z", 4), L"a\xdcc0\xdc80z"},
        {"overlong slash", "\xe0\x80\xaf", L"\xdce0\xdc80\xdcaf"},
        {"encoded surrogate", "\xed\xb2\x80", L"\xdced\xdcb2\xdc80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", L"\xdcf4\xdc90\xdc80\xdc80"},
        {"cut short at the end", "x\xe4\xb8", L"x\xdce4\xdcb8"},
        {"lone continuation bytes", "\x80\xbf", L"\xdc80\xdcbf"},
        {"NUL itself", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FromUtf8Lossless(c.bytes), c.text);
        EXPECT_EQ(ToUtf8(FromUtf8Lossless(c.bytes)), c.bytes);
    }
    // Every pair of bytes, as a name would hold them.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const std::string bytes = {static_cast<char>(a), static_cast<char>(b)};
            const std::wstring text = FromUtf8Lossless(bytes);
            ASSERT_EQ(ToUtf8(text), bytes) << a << " " << b;
            ASSERT_EQ(text.find(L'\0') != std::wstring::npos, a == 0 || b == 0) << a << " " << b;
        }
    }
    // Names from devices keep their replacement character, and an overlong
    // form is no NUL there either.
    EXPECT_EQ(FromUtf8(std::string("a\xc0\x80", 3)), L"a\uFFFD\uFFFD");
}
