#include "service/template.h"

#include <cctype>
#include <optional>
#include <utility>

namespace morvex::service {
namespace {

// A value while rendering: nothing, text, switch, integer, list of text, or the record.
using Value = std::variant<std::monostate, std::string, bool, int64_t, std::vector<std::string>,
                           const TemplateData*>;

struct Pipeline;

struct Operand {
  enum Kind { kDot, kField, kVar, kInt, kIdent, kParen } kind;
  std::string name;  // field, variable or function name
  int64_t number = 0;
  std::shared_ptr<Pipeline> sub;
};

// One command: a function name with its arguments, or a single operand.
struct Command {
  std::vector<Operand> operands;
};

struct Pipeline {
  std::vector<Command> commands;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Splits the inside of an action into tokens.
base::Result<std::vector<std::string>> Tokenize(std::string_view s) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (IsSpace(c)) {
      ++i;
    } else if (c == '(' || c == ')' || c == '|' || c == ',') {
      tokens.emplace_back(1, c);
      ++i;
    } else if (c == ':' && i + 1 < s.size() && s[i + 1] == '=') {
      tokens.emplace_back(":=");
      i += 2;
    } else if (c == '.' || c == '$') {
      size_t j = i + 1;
      while (j < s.size() && IsIdentChar(s[j])) ++j;
      tokens.emplace_back(s.substr(i, j - i));
      i = j;
    } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c)) != 0) {
      size_t j = i + 1;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])) != 0) ++j;
      if (c == '-' && j == i + 1) return base::Fail(base::Errorf("bad number in \"{}\"", s));
      tokens.emplace_back(s.substr(i, j - i));
      i = j;
    } else if (IsIdentChar(c)) {
      size_t j = i;
      while (j < s.size() && IsIdentChar(s[j])) ++j;
      tokens.emplace_back(s.substr(i, j - i));
      i = j;
    } else {
      return base::Fail(base::Errorf("unexpected \"{}\" in action \"{}\"", c, s));
    }
  }
  return tokens;
}

// How deep parentheses and {{if}}/{{range}} blocks may nest: parsing, rendering and
// freeing a template each go one call deeper per level.
constexpr size_t kMaxNesting = 200;

class ExprParser {
 public:
  ExprParser(std::vector<std::string> tokens, size_t pos, const TemplateFuncs& funcs)
      : tokens_(std::move(tokens)), pos_(pos), funcs_(funcs) {}

  base::Result<Pipeline> ParsePipeline() {
    Pipeline p;
    for (;;) {
      auto cmd = ParseCommand();
      if (!cmd) return base::Fail(cmd.error());
      p.commands.push_back(std::move(*cmd));
      if (pos_ < tokens_.size() && tokens_[pos_] == "|") {
        ++pos_;
        continue;
      }
      return p;
    }
  }

  bool AtEnd() const { return pos_ >= tokens_.size(); }
  const std::string& Peek() const { return tokens_[pos_]; }

 private:
  base::Result<Command> ParseCommand() {
    Command cmd;
    while (pos_ < tokens_.size() && tokens_[pos_] != "|" && tokens_[pos_] != ")") {
      auto op = ParseOperand();
      if (!op) return base::Fail(op.error());
      cmd.operands.push_back(std::move(*op));
    }
    if (cmd.operands.empty()) return base::Fail(base::Error("missing value for command"));
    if (cmd.operands.size() > 1 && cmd.operands[0].kind != Operand::kIdent) {
      return base::Fail(base::Error("can't give argument to non-function"));
    }
    return cmd;
  }

  base::Result<Operand> ParseOperand() {
    const std::string& t = tokens_[pos_++];
    Operand op{};
    if (t == "(") {
      if (++depth_ > kMaxNesting) return base::Fail(base::Error("parentheses nested too deeply"));
      auto sub = ParsePipeline();
      --depth_;
      if (!sub) return base::Fail(sub.error());
      if (pos_ >= tokens_.size() || tokens_[pos_] != ")") {
        return base::Fail(base::Error("unclosed left paren"));
      }
      ++pos_;
      op.kind = Operand::kParen;
      op.sub = std::make_shared<Pipeline>(std::move(*sub));
    } else if (t == ".") {
      op.kind = Operand::kDot;
    } else if (t[0] == '.') {
      op.kind = Operand::kField;
      op.name = t.substr(1);
    } else if (t[0] == '$') {
      op.kind = Operand::kVar;
      op.name = t;
    } else if (t[0] == '-' || std::isdigit(static_cast<unsigned char>(t[0])) != 0) {
      op.kind = Operand::kInt;
      try {
        op.number = std::stoll(t);
      } catch (const std::exception&) {
        return base::Fail(base::Errorf("bad number syntax: \"{}\"", t));
      }
    } else if (IsIdentChar(t[0])) {
      if (t != "and" && t != "not" && t != "gt" && !funcs_.contains(t)) {
        return base::Fail(base::Errorf("function \"{}\" not defined", t));
      }
      op.kind = Operand::kIdent;
      op.name = t;
    } else {
      return base::Fail(base::Errorf("unexpected \"{}\"", t));
    }
    return op;
  }

  std::vector<std::string> tokens_;
  size_t pos_;
  const TemplateFuncs& funcs_;
  size_t depth_ = 0;  // open parentheses
};

}  // namespace

struct Template::Node {
  enum Kind { kList, kText, kAction, kIf, kRange } kind = kList;
  std::string text;
  Pipeline pipe;
  std::vector<std::string> vars;  // range variables: element, or index and element
  std::vector<std::shared_ptr<Node>> children;
};

namespace {

struct Scope {
  std::vector<std::pair<std::string, Value>> vars;
};

class Executor {
 public:
  Executor(const TemplateData& data, const TemplateFuncs& funcs) : data_(data), funcs_(funcs) {}

  base::Result<void> Walk(const Template::Node& node, const Value& dot, Scope& scope,
                          std::string& out) {
    switch (node.kind) {
      case Template::Node::kText:
        out += node.text;
        return {};
      case Template::Node::kList:
        for (const auto& child : node.children) {
          auto r = Walk(*child, dot, scope, out);
          if (!r) return r;
        }
        return {};
      case Template::Node::kAction: {
        auto v = EvalPipeline(node.pipe, dot, scope);
        if (!v) return base::Fail(v.error());
        auto text = Print(*v);
        if (!text) return base::Fail(text.error());
        out += *text;
        return {};
      }
      case Template::Node::kIf: {
        auto v = EvalPipeline(node.pipe, dot, scope);
        if (!v) return base::Fail(v.error());
        if (!Truth(*v)) return {};
        for (const auto& child : node.children) {
          auto r = Walk(*child, dot, scope, out);
          if (!r) return r;
        }
        return {};
      }
      case Template::Node::kRange: {
        auto v = EvalPipeline(node.pipe, dot, scope);
        if (!v) return base::Fail(v.error());
        const auto* list = std::get_if<std::vector<std::string>>(&*v);
        if (list == nullptr) {
          if (std::holds_alternative<std::monostate>(*v)) return {};
          return base::Fail(base::Error("range can't iterate over a value that is not a list"));
        }
        for (size_t i = 0; i < list->size(); ++i) {
          Value elem = (*list)[i];
          size_t mark = scope.vars.size();
          if (node.vars.size() == 1) scope.vars.emplace_back(node.vars[0], elem);
          if (node.vars.size() == 2) {
            scope.vars.emplace_back(node.vars[0], static_cast<int64_t>(i));
            scope.vars.emplace_back(node.vars[1], elem);
          }
          for (const auto& child : node.children) {
            auto r = Walk(*child, elem, scope, out);
            if (!r) return r;
          }
          scope.vars.resize(mark);
        }
        return {};
      }
    }
    return {};
  }

 private:
  static bool Truth(const Value& v) {
    return std::visit(
        [](const auto& x) -> bool {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return false;
          } else if constexpr (std::is_same_v<T, std::string> ||
                               std::is_same_v<T, std::vector<std::string>>) {
            return !x.empty();
          } else if constexpr (std::is_same_v<T, bool>) {
            return x;
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return x != 0;
          } else {
            return true;
          }
        },
        v);
  }

  static base::Result<std::string> Print(const Value& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* b = std::get_if<bool>(&v)) return std::string(*b ? "true" : "false");
    if (const auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
    if (const auto* l = std::get_if<std::vector<std::string>>(&v)) {
      std::string out = "[";
      for (size_t i = 0; i < l->size(); ++i) {
        if (i > 0) out += ' ';
        out += (*l)[i];
      }
      return out + "]";
    }
    if (std::holds_alternative<std::monostate>(v)) return std::string("<no value>");
    return base::Fail(base::Error("can't print the data record"));
  }

  static Value FromTemplateValue(const TemplateValue& tv) {
    return std::visit([](const auto& x) -> Value { return x; }, tv);
  }

  base::Result<Value> EvalOperand(const Operand& op, const Value& dot, Scope& scope) {
    switch (op.kind) {
      case Operand::kDot:
        return dot;
      case Operand::kField: {
        const auto* rec = std::get_if<const TemplateData*>(&dot);
        if (rec == nullptr) {
          return base::Fail(
              base::Errorf("can't evaluate field {} in a value that is no record", op.name));
        }
        auto it = (*rec)->find(op.name);
        if (it == (*rec)->end()) {
          return base::Fail(base::Errorf("can't evaluate field {}", op.name));
        }
        return FromTemplateValue(it->second);
      }
      case Operand::kVar: {
        if (op.name == "$") return Value(&data_);
        for (auto it = scope.vars.rbegin(); it != scope.vars.rend(); ++it) {
          if (it->first == op.name) return it->second;
        }
        return base::Fail(base::Errorf("undefined variable: {}", op.name));
      }
      case Operand::kInt:
        return Value(op.number);
      case Operand::kParen:
        return EvalPipeline(*op.sub, dot, scope);
      case Operand::kIdent:
        return Call(op.name, {});
    }
    return Value();
  }

  base::Result<Value> Call(const std::string& name, const std::vector<Value>& args) {
    if (name == "and") {
      if (args.size() < 2) return base::Fail(base::Error("wrong number of args for and"));
      for (const auto& a : args) {
        if (!Truth(a)) return a;
      }
      return args.back();
    }
    if (name == "not") {
      if (args.size() != 1) return base::Fail(base::Error("wrong number of args for not"));
      return Value(!Truth(args[0]));
    }
    if (name == "gt") {
      if (args.size() != 2) return base::Fail(base::Error("wrong number of args for gt"));
      const auto* a = std::get_if<int64_t>(&args[0]);
      const auto* b = std::get_if<int64_t>(&args[1]);
      if (a == nullptr || b == nullptr) {
        return base::Fail(base::Error("gt: incompatible types for comparison"));
      }
      return Value(*a > *b);
    }
    auto it = funcs_.find(name);
    if (it == funcs_.end()) return base::Fail(base::Errorf("function \"{}\" not defined", name));
    if (args.size() != 1) return base::Fail(base::Errorf("wrong number of args for {}", name));
    const auto* s = std::get_if<std::string>(&args[0]);
    if (s == nullptr) return base::Fail(base::Errorf("{}: argument is not text", name));
    return Value(it->second(*s));
  }

  base::Result<Value> EvalCommand(const Command& cmd, const Value& dot, Scope& scope,
                                  const std::optional<Value>& piped) {
    const Operand& first = cmd.operands[0];
    if (first.kind != Operand::kIdent) {
      if (piped) return base::Fail(base::Error("can't give argument to non-function"));
      return EvalOperand(first, dot, scope);
    }
    std::vector<Value> args;
    for (size_t i = 1; i < cmd.operands.size(); ++i) {
      auto v = EvalOperand(cmd.operands[i], dot, scope);
      if (!v) return v;
      args.push_back(std::move(*v));
    }
    if (piped) args.push_back(*piped);
    return Call(first.name, args);
  }

  base::Result<Value> EvalPipeline(const Pipeline& p, const Value& dot, Scope& scope) {
    std::optional<Value> value;
    for (const auto& cmd : p.commands) {
      auto v = EvalCommand(cmd, dot, scope, value);
      if (!v) return v;
      value = std::move(*v);
    }
    return value ? *value : Value();
  }

  const TemplateData& data_;
  const TemplateFuncs& funcs_;
};

bool StartsWithKeyword(const std::vector<std::string>& tokens, std::string_view word) {
  return !tokens.empty() && tokens[0] == word;
}

}  // namespace

const TemplateFuncs& tf() {
  static const TemplateFuncs funcs = {
      {"cmd",
       [](const std::string& s) {
         std::string out = "\"";
         for (char c : s) {
           if (c == '"') out += '\\';
           out += c;
         }
         return out + "\"";
       }},
      {"cmdEscape",
       [](const std::string& s) {
         std::string out;
         for (char c : s) {
           if (c == ' ') {
             out += "\\x20";
           } else {
             out += c;
           }
         }
         return out;
       }},
  };
  return funcs;
}

base::Result<Template> Template::Parse(std::string_view text, const TemplateFuncs& funcs) {
  auto root = std::make_shared<Node>();
  std::vector<Node*> open = {root.get()};
  bool trimNext = false;
  size_t pos = 0;

  auto addText = [&](std::string s) {
    if (trimNext) {
      size_t i = 0;
      while (i < s.size() && IsSpace(s[i])) ++i;
      s.erase(0, i);
      trimNext = false;
    }
    if (s.empty()) return;
    auto node = std::make_shared<Node>();
    node->kind = Node::kText;
    node->text = std::move(s);
    open.back()->children.push_back(std::move(node));
  };
  auto trimPrevious = [&] {
    auto& siblings = open.back()->children;
    if (siblings.empty() || siblings.back()->kind != Node::kText) return;
    std::string& s = siblings.back()->text;
    while (!s.empty() && IsSpace(s.back())) s.pop_back();
  };

  while (pos < text.size()) {
    size_t start = text.find("{{", pos);
    if (start == std::string_view::npos) {
      addText(std::string(text.substr(pos)));
      break;
    }
    addText(std::string(text.substr(pos, start - pos)));
    size_t end = text.find("}}", start + 2);
    if (end == std::string_view::npos) return base::Fail(base::Error("unclosed action"));
    std::string_view inner = text.substr(start + 2, end - start - 2);
    pos = end + 2;

    bool trimLeft = inner.size() >= 2 && inner[0] == '-' && IsSpace(inner[1]);
    bool trimRight = inner.size() >= 2 && inner.back() == '-' && IsSpace(inner[inner.size() - 2]);
    if (trimLeft) inner.remove_prefix(1);
    if (trimRight) inner.remove_suffix(1);
    if (trimLeft) trimPrevious();

    auto tokens = Tokenize(inner);
    if (!tokens) return base::Fail(tokens.error());
    if (tokens->empty()) return base::Fail(base::Error("missing value for command"));

    if (StartsWithKeyword(*tokens, "end")) {
      if (tokens->size() != 1) return base::Fail(base::Error("unexpected text after end"));
      if (open.size() == 1) return base::Fail(base::Error("unexpected {{end}}"));
      open.pop_back();
    } else if (StartsWithKeyword(*tokens, "if") || StartsWithKeyword(*tokens, "range")) {
      if (open.size() > kMaxNesting) return base::Fail(base::Error("blocks nested too deeply"));
      auto node = std::make_shared<Node>();
      node->kind = (*tokens)[0] == "if" ? Node::kIf : Node::kRange;
      size_t at = 1;
      if (node->kind == Node::kRange && tokens->size() > 1 && (*tokens)[1][0] == '$') {
        // range $i, $v := ... or range $v := ...
        std::vector<std::string> vars = {(*tokens)[1]};
        at = 2;
        if (at < tokens->size() && (*tokens)[at] == ",") {
          if (at + 1 >= tokens->size() || (*tokens)[at + 1][0] != '$') {
            return base::Fail(base::Error("bad range variables"));
          }
          vars.push_back((*tokens)[at + 1]);
          at += 2;
        }
        if (at >= tokens->size() || (*tokens)[at] != ":=") {
          return base::Fail(base::Error("bad range variables"));
        }
        ++at;
        node->vars = std::move(vars);
      }
      if (at >= tokens->size()) {
        return base::Fail(base::Errorf("missing value for {}", (*tokens)[0]));
      }
      ExprParser parser(std::move(*tokens), at, funcs);
      auto pipe = parser.ParsePipeline();
      if (!pipe) return base::Fail(pipe.error());
      if (!parser.AtEnd()) {
        return base::Fail(base::Errorf("unexpected \"{}\" in action", parser.Peek()));
      }
      node->pipe = std::move(*pipe);
      Node* raw = node.get();
      open.back()->children.push_back(std::move(node));
      open.push_back(raw);
    } else if (StartsWithKeyword(*tokens, "else") || StartsWithKeyword(*tokens, "define") ||
               StartsWithKeyword(*tokens, "template") || StartsWithKeyword(*tokens, "with") ||
               StartsWithKeyword(*tokens, "block")) {
      return base::Fail(base::Errorf("unsupported action \"{}\"", (*tokens)[0]));
    } else {
      auto node = std::make_shared<Node>();
      node->kind = Node::kAction;
      ExprParser parser(std::move(*tokens), 0, funcs);
      auto pipe = parser.ParsePipeline();
      if (!pipe) return base::Fail(pipe.error());
      if (!parser.AtEnd()) {
        return base::Fail(base::Errorf("unexpected \"{}\" in action", parser.Peek()));
      }
      node->pipe = std::move(*pipe);
      open.back()->children.push_back(std::move(node));
    }
    trimNext = trimRight;
  }
  if (open.size() != 1) return base::Fail(base::Error("unexpected EOF: missing {{end}}"));

  Template t;
  t.root_ = std::move(root);
  t.funcs_ = funcs;
  return t;
}

base::Result<std::string> Template::Execute(const TemplateData& data) const {
  std::string out;
  Executor exec(data, funcs_);
  Scope scope;
  auto r = exec.Walk(*root_, Value(&data), scope, out);
  if (!r) return base::Fail(r.error());
  return out;
}

}  // namespace morvex::service
