// The JSON the command-line tools print: escaping and field order.
#include <gtest/gtest.h>

#include "kova_tool_json.h"

namespace {

TEST(ToolJsonTest, StringsAreQuotedAndEscaped) {
    const struct {
        std::string text;
        std::string json;
    } cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
        {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
        {std::string("nul\0end", 7), "\"nul\\u0000end\""},
        {"\xed\x95\x9c\xea\xb8\x80", "\"\xed\x95\x9c\xea\xb8\x80\""},  // UTF-8 kept as it is
        {"\x7f", "\"\x7f\""},
    };
    // Streaming the input names the failing case in the message.
    for (const auto& c : cases) EXPECT_EQ(kova_json_string(c.text), c.json) << c.text;
}

TEST(ToolJsonTest, ObjectsKeepTheOrderFieldsWereAddedIn) {
    EXPECT_EQ(kova_json_object().text(), "{}");
    std::string text = kova_json_object()
                           .add("b", "1")
                           .add("a", kova_json_bool(false))
                           .add("list", kova_json_array({kova_json_fixed(0.5), "null"}))
                           .add("empty", kova_json_array({}))
                           .add("odd \"name\"", kova_json_fixed(1.0 / 3))
                           .text();
    // Fields keep insertion order, so "b" precedes "a". Values given as strings ("1", "null") go
    // in unquoted while keys are escaped. kova_json_fixed prints three decimals, so 1.0/3 becomes
    // 0.333 and 0.5 becomes 0.500.
    EXPECT_EQ(text, "{\"b\":1,\"a\":false,\"list\":[0.500,null],\"empty\":[],\"odd \\\"name\\\"\":0.333}");
}

}  // namespace
