#include "internal/config/env.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <string>

namespace lantix::config {
namespace {

EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ExpandEnv, Substitutes) {
  struct Case {
    const char* name;
    std::string in;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {"whole value is written quoted", "a: ${X}\n", {{"X", "1"}}, "a: \"1\"\n"},
      {"unset gives empty text", "a: ${X}\n", {}, "a: \"\"\n"},
      {"default when unset", "a: ${X:-d}\n", {}, "a: \"d\"\n"},
      {"default when empty", "a: ${X:-d}\n", {{"X", ""}}, "a: \"d\"\n"},
      {"value wins over default", "a: ${X:-d}\n", {{"X", "v"}}, "a: \"v\"\n"},
      {"empty default", "a: ${X:-}\n", {}, "a: \"\"\n"},
      {"escaped reference stays literal", "a: $${X}\n", {{"X", "v"}}, "a: ${X}\n"},
      {"other dollars stay", "a: pa$word$$ $\n", {}, "a: pa$word$$ $\n"},
      {"comments are left alone", "# ${X} ${\na: 1 # ${Y\n", {}, "# ${X} ${\na: 1 # ${Y\n"},
      {"inside unquoted text", "url: nats://${H}:4222\n", {{"H", "bus.local"}}, "url: nats://bus.local:4222\n"},
      {"two in one text", "u: ${A}-${B}\n", {{"A", "x"}, {"B", "y"}}, "u: x-y\n"},
      {"double quotes are escaped", "a: \"x${P}y\"\n", {{"P", "q\"\\"}}, "a: \"xq\\\"\\\\y\"\n"},
      {"single quotes are doubled", "a: 'x${P}'\n", {{"P", "it's"}}, "a: 'xit''s'\n"},
      {"apostrophe inside plain text", "a: it's ${X}\n", {{"X", "v"}}, "a: it's v\n"},
      {"flow sequence items", "a: [${A}, ${B}]\n", {{"A", "1"}, {"B", "2"}}, "a: [\"1\", \"2\"]\n"},
      {"flow mapping value", "a: {k: ${A}}\n", {{"A", "1"}}, "a: {k: \"1\"}\n"},
      {"block text is verbatim", "a: |\n  line ${X}\n  ${X}\nb: ${X}\n", {{"X", "v"}},
       "a: |\n  line v\n  v\nb: \"v\"\n"},
      {"sequence entry", "l:\n  - ${X}\n", {{"X", "v"}}, "l:\n  - \"v\"\n"},
      {"key position", "${K}: 1\n", {{"K", "k"}}, "\"k\": 1\n"},
      {"value before a comment", "a: ${X} # note\n", {{"X", "v"}}, "a: \"v\" # note\n"},
  };
  for (const Case& c : cases) {
    auto got = ExpandEnv(c.in, MapEnv(c.env));
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ExpandEnv, RefusesWithoutShowingValues) {
  const std::string secret = "s3cr3t: #x";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"unterminated", "a: ${X\n", "line 1: unterminated environment reference (missing \"}\")"},
      {"unterminated default", "a: 1\nb: ${X:-abc\n", "line 2: unterminated environment reference (missing \"}\")"},
      {"bad name", "a: ${1X}\n", "line 1: invalid environment reference; write ${NAME} or ${NAME:-default}"},
      {"empty name", "a: ${}\n", "line 1: invalid environment reference; write ${NAME} or ${NAME:-default}"},
      {"nested", "a: ${X:-${Y}}\n", "line 1: nested environment references are not supported"},
      {"line break in single quotes", "b: 1\na: 'x${ML}'\n",
       "line 2: the value of ${ML} holds a line break or control character, which single-quoted text cannot "
       "keep; use double quotes"},
      {"line break in block text", "a: |\n  ${ML}\n",
       "line 2: the value of ${ML} holds a line break or control character, which a block text cannot keep; "
       "use a double-quoted value"},
      {"punctuation inside unquoted text", "a: x${S}y\n",
       "line 1: the value of ${S} cannot stand inside unquoted text; put the whole value in double quotes"},
  };
  for (const Case& c : cases) {
    auto got = ExpandEnv(c.in, MapEnv({{"S", secret}, {"ML", "l1\nl2"}}));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code(), Code::kInvalid) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    EXPECT_EQ(got.error().message().find("s3cr3t"), std::string::npos) << c.name;
  }
}

// Whatever a value holds, the parsed YAML gives back exactly that text.
TEST(ExpandEnv, ValuesSurviveParsingUnchanged) {
  const std::string values[] = {
      "plain", "a: #b", "null", "~", "*alias", "&anchor", "- x", "[1,2]", "{a: 1}", "'q'", "\"dq\"",
      "back\\slash", "tab\there", "line\nbreak", " lead", "trail ", "#hash", "%pct", "@at", "`tick",
      "yes", "007", "", "\xC3\xBCnic\xC3\xB8" "de", "|", ">-", "!tag", "x\x01y",
  };
  struct Context {
    const char* name;
    std::string text;
    bool in_list;
  };
  const Context contexts[] = {
      {"whole value", "v: ${V}\n", false},
      {"whole value, indented", "m:\n  v: ${V}\n", false},
      {"double quotes", "v: \"${V}\"\n", false},
      {"single quotes", "v: '${V}'\n", false},
      {"flow sequence", "v: [${V}]\n", true},
      {"block sequence", "v:\n  - ${V}\n", true},
  };
  for (const Context& ctx : contexts) {
    for (const std::string& value : values) {
      auto text = ExpandEnv(ctx.text, MapEnv({{"V", value}}));
      bool has_control = value.find_first_of("\n\x01") != std::string::npos;
      if (std::string(ctx.name) == "single quotes" && has_control) {
        EXPECT_FALSE(text) << ctx.name << " / " << value;
        continue;
      }
      ASSERT_TRUE(text) << ctx.name << " / " << value << ": " << text.error().message();
      YAML::Node root = YAML::Load(*text);
      YAML::Node v = std::string(ctx.name).find("indented") != std::string::npos ? root["m"]["v"] : root["v"];
      if (ctx.in_list) v = v[0];
      ASSERT_TRUE(v.IsScalar()) << ctx.name << " / " << value << " -> " << *text;
      EXPECT_EQ(v.Scalar(), value) << ctx.name << " -> " << *text;
    }
  }
}

TEST(ExpandEnv, ProcessEnvReadsTheEnvironment) {
  ::setenv("LANTIX_CONFIG_TEST_VAR", "from-env", 1);
  ::unsetenv("LANTIX_CONFIG_TEST_UNSET");
  auto got = ExpandEnv("a: ${LANTIX_CONFIG_TEST_VAR}\nb: ${LANTIX_CONFIG_TEST_UNSET:-fallback}\n", ProcessEnv());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "a: \"from-env\"\nb: \"fallback\"\n");
  ::unsetenv("LANTIX_CONFIG_TEST_VAR");
}

}  // namespace
}  // namespace lantix::config
