#include "service/template.h"

#include <gtest/gtest.h>

namespace morvex::service {
namespace {

TemplateData SampleData() {
  return {
      {"Name", std::string("demo")},
      {"Path", std::string("/opt/my app/demo")},
      {"Empty", std::string()},
      {"On", true},
      {"Off", false},
      {"Limit", int64_t{4096}},
      {"NoLimit", int64_t{-1}},
      {"Arguments", std::vector<std::string>{"-c", "say \"hi\""}},
      {"Dependencies", std::vector<std::string>{"After=a", "Wants=b"}},
      {"None", std::vector<std::string>{}},
  };
}

struct RenderCase {
  const char* name;
  const char* text;
  const char* want;
};

TEST(TemplateTest, RendersActions) {
  const RenderCase cases[] = {
      {"plain text and line ends are copied", "a\n\nb\n", "a\n\nb\n"},
      {"field", "Name={{.Name}}\n", "Name=demo\n"},
      {"integer field", "{{.Limit}}", "4096"},
      {"cmdEscape", "X={{.Path|cmdEscape}}", "X=/opt/my\\x20app/demo"},
      {"cmd over range elements", "{{range .Arguments}} {{.|cmd}}{{end}}",
       " \"-c\" \"say \\\"hi\\\"\""},
      {"range over an empty list", "[{{range .None}}x{{end}}]", "[]"},
      {"range with index and element", "{{range $i, $dep := .Dependencies}}{{$i}}:{{$dep}};{{end}}",
       "0:After=a;1:Wants=b;"},
      {"range with one variable", "{{range $d := .Dependencies}}<{{$d}}>{{end}}",
       "<After=a><Wants=b>"},
      {"false condition leaves an empty line", "a\n{{if .Empty}}x={{.Empty}}{{end}}\nb\n",
       "a\n\nb\n"},
      {"true condition", "{{if .Name}}N={{.Name}}{{end}}", "N=demo"},
      {"non-empty list holds", "{{if .Arguments}}yes{{end}}{{if .None}}no{{end}}", "yes"},
      {"and", "{{if and .On .Name}}1{{end}}{{if and .On .Off}}2{{end}}", "1"},
      {"not in parentheses",
       "{{if and .Name (not .Off)}}1{{end}}{{if and .Name (not .On)}}2{{end}}", "1"},
      {"gt with a negative literal",
       "{{if gt .Limit -1 }}L={{.Limit}}{{end}}|"
       "{{if gt .NoLimit -1 }}L={{.NoLimit}}{{end}}",
       "L=4096|"},
      {"trim before and after", "a  \n{{- .Name -}}\n  b", "ademob"},
      {"trimmed block gives no empty lines", "x\n{{if .On -}}\nA\nB\n{{- end}}\ny\n",
       "x\nA\nB\ny\n"},
      {"trimmed false block gives one empty line", "x\n{{if .Off -}}\nA\nB\n{{- end}}\ny\n",
       "x\n\ny\n"},
      {"nested range and if", "{{range $a := .Arguments}}{{if $a}}[{{$a}}]{{end}}{{end}}",
       "[-c][say \"hi\"]"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse(c.text);
    ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error().Message();
    auto out = t->Execute(SampleData());
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().Message();
    EXPECT_EQ(*out, c.want) << c.name;
  }
}

TEST(TemplateTest, RejectsMalformedTemplates) {
  const char* bad[] = {
      "{{.Name",                             // unclosed action
      "{{if .Name}}x",                       // missing end
      "x{{end}}",                            // end without a block
      "{{.Name|nosuchfunc}}",                // unknown function
      "{{range $i, := .Arguments}}{{end}}",  // bad variables
      "{{}}",                                // empty action
      "{{if .On}}a{{else}}b{{end}}",         // not part of the language
  };
  for (const char* text : bad) {
    EXPECT_FALSE(Template::Parse(text).has_value()) << text;
  }
}

// Parentheses and blocks nest a couple of hundred levels deep, not more: deeper text is
// refused instead of exhausting the stack.
TEST(TemplateTest, NestingIsBounded) {
  auto parens = [](std::size_t n) {
    return "{{" + std::string(n, '(') + ".Name" + std::string(n, ')') + "}}";
  };
  auto blocks = [](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "{{if .On}}";
    text += "x";
    for (std::size_t i = 0; i < n; ++i) text += "{{end}}";
    return text;
  };
  for (const std::string& text : {parens(200), blocks(200)}) {
    auto t = Template::Parse(text);
    ASSERT_TRUE(t) << t.error().Message();
    auto out = t->Execute(SampleData());
    ASSERT_TRUE(out) << out.error().Message();
  }
  EXPECT_EQ(*Template::Parse(parens(200))->Execute(SampleData()), "demo");
  EXPECT_EQ(*Template::Parse(blocks(200))->Execute(SampleData()), "x");

  auto deepParens = Template::Parse(parens(100000));
  ASSERT_FALSE(deepParens);
  EXPECT_EQ(deepParens.error().Message(), "parentheses nested too deeply");
  auto deepBlocks = Template::Parse(blocks(100000));
  ASSERT_FALSE(deepBlocks);
  EXPECT_EQ(deepBlocks.error().Message(), "blocks nested too deeply");
}

TEST(TemplateTest, ExecutionErrors) {
  const char* bad[] = {
      "{{.Missing}}",                          // field the record lacks
      "{{range .Name}}x{{end}}",               // ranging over text
      "{{if gt .Name 1}}x{{end}}",             // comparing text
      "{{range .Arguments}}{{.Name}}{{end}}",  // field of a list element
      "{{$nope}}",                             // undefined variable
  };
  for (const char* text : bad) {
    auto t = Template::Parse(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_FALSE(t->Execute(SampleData()).has_value()) << text;
  }
}

}  // namespace
}  // namespace morvex::service
