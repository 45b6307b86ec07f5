#include <gtest/gtest.h>

#include "platform/Platform.h"

using zel::platform::FromUtf8;
using zel::platform::ToUtf8;

TEST(Utf8, RoundTripsAndReplacesInvalidBytes) {
    const std::wstring text = L"ZEL \u00e9\u4e2d\U0001F600";
    EXPECT_EQ(FromUtf8(ToUtf8(text)), text);
    EXPECT_EQ(FromUtf8("a\xff" "b"), L"a\uFFFD" L"b");
    EXPECT_EQ(FromUtf8("\xe4\xb8"), L"\uFFFD\uFFFD");
}
