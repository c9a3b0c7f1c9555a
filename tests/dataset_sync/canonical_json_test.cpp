#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/sha256.hpp"
#include "modules/dataset_sync/services/canonical_json.hpp"

namespace studio {
namespace {

struct CanonicalCase {
  const char* input;  // JSON text as the frontend or the upload module sends it
  const char* text;   // canonical text
  const char* sha256; // of the canonical text, when the case pins it
};

const CanonicalCase kCases[] = {
    // Key order at every depth, whitespace dropped.
    {R"({"schemaVersion":1,"robotId":"r","metadata":{"b":[1.0, 2.5],"a":1},"installationId":"i","datasetId":"d","customerId":null})",
     R"({"customerId":null,"datasetId":"d","installationId":"i","metadata":{"a":1,"b":[1.0,2.5]},"robotId":"r","schemaVersion":1})",
     "4e241f6f56299d500d74896224f76078d4a6ec9de01142a31b640aaebf12c111"},
    {R"({ "b" : [ ], "a" : { "c" : 2, "b" : 1 } })", R"({"a":{"b":1,"c":2},"b":[]})",
     "d5788d913333fef2275beb0054dffbea3a0984d1b10d549b1de77ebea59b9e50"},
    {"null", "null", "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b"},
    // Bytes compare unsigned: "é" (0xC3..) sorts after "z"; upper case before lower case.
    {R"({"z":1,"é":2,"Z":3})", R"({"Z":3,"z":1,"é":2})", nullptr},
    // A key given twice keeps its last value.
    {R"({"a":1,"a":2})", R"({"a":2})", nullptr},
    // Escapes: only quote, backslash and control characters; solidus and non-ASCII as they are.
    {R"("\u0001/é")", R"("\u0001/é")", "57e9fec16490d6cb276097ba9959fe5b583882e46813a493ddb920369152368b"},
    {R"("q\"b\\ \b\f\n\r\t \u001f \u007f \/")", "\"q\\\"b\\\\ \\b\\f\\n\\r\\t \\u001f \x7f /\"", nullptr},
    // Numbers: integers as integers, a whole fraction keeps ".0".
    {"1", "1", "6b86b273ff34fce19d6b804eff5a3f5747ada4eaa22f1d49c01e52ddb7875b4b"},
    {"1.0", "1.0", "d0ff5974b6aa52cf562bea5921840c032a860a91a3512f7fe8f768f6bbe005f6"},
    {"-0.0", "-0.0", nullptr},
    {"-12", "-12", nullptr},
    {"18446744073709551615", "18446744073709551615", nullptr},
    {"-9223372036854775808", "-9223372036854775808", nullptr},
    {"2.50", "2.5", nullptr},
    {"0.1", "0.1", nullptr},
    {"100e-2", "1.0", nullptr},
    {"1e15", "1000000000000000.0", nullptr},
    {"1e16", "1e16", nullptr},
    {"123456789.125", "123456789.125", nullptr},
    {"0.00001", "0.00001", nullptr},
    {"0.000001", "1e-6", nullptr},
    {"1.5e-7", "1.5e-7", nullptr},
    {"-2.5E+100", "-2.5e100", nullptr},
    {"18446744073709551616", "1.8446744073709552e19", nullptr},
    {"[true,false,null,{}]", "[true,false,null,{}]", nullptr},
};

TEST(CanonicalJson, TextAndHashOfEachCase) {
  for (const auto& c : kCases) {
    auto value = parse_json(c.input);
    ASSERT_TRUE(value) << c.input << ": " << value.error();
    std::string text = canonical_json_text(*value);
    EXPECT_EQ(text, c.text) << "input " << c.input;
    if (c.sha256) { EXPECT_EQ(sha256_hex(text), c.sha256) << "input " << c.input; }
    // The canonical text reads back to itself.
    auto again = parse_json(text);
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(canonical_json_text(*again), text);
  }
}

}  // namespace
}  // namespace studio
