#include "common/util/jsonutil/jsonutil.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace morvex::jsonutil {
namespace {

using nlohmann::json;

// Builds a Value from the reader's events, keeping number literals and member order.
class Builder final : public Events {
 public:
  bool Scalar(Value v) override { return Put(std::move(v)); }
  bool Key(std::string k) override {
    keys_.push_back(std::move(k));
    return true;
  }
  bool Open(Value::Kind kind) override {
    Value v;
    v.kind = kind;
    stack_.push_back(std::move(v));
    return true;
  }
  bool Close() override {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    return Put(std::move(done));
  }

  Value root;

 private:
  bool Put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.kind == Value::Kind::kArray) {
      top.items.push_back(std::move(v));
    } else {
      top.members.emplace_back(std::move(keys_.back()), std::move(v));
      keys_.pop_back();
    }
    return true;
  }

  std::vector<Value> stack_;
  std::vector<std::string> keys_;
};

// Hands the parser's events on, bounding the depth as Builder does.
class EventsAdapter final : public nlohmann::json_sax<json> {
 public:
  explicit EventsAdapter(Events& events) : events_(events) {}
  bool null() override { return Scalar(Value::Null()); }
  bool boolean(bool b) override { return Scalar(Value::Bool(b)); }
  bool number_integer(number_integer_t n) override {
    return Scalar(Value::Number(std::to_string(n)));
  }
  bool number_unsigned(number_unsigned_t n) override {
    return Scalar(Value::Number(std::to_string(n)));
  }
  bool number_float(number_float_t, const string_t& literal) override {
    return Scalar(Value::Number(literal));
  }
  bool string(string_t& s) override { return Scalar(Value::String(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(Value::Kind::kObject); }
  bool key(string_t& k) override { return Stopped(events_.Key(std::move(k))); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Value::Kind::kArray); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  std::string error_;

 private:
  bool Stopped(bool go) {
    if (!go) error_ = "stopped by the reader";
    return go;
  }
  bool Scalar(Value v) { return Stopped(events_.Scalar(std::move(v))); }
  bool Open(Value::Kind kind) {
    if (depth_ >= kMaxDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    ++depth_;
    return Stopped(events_.Open(kind));
  }
  bool Close() {
    --depth_;
    return Stopped(events_.Close());
  }

  Events& events_;
  std::size_t depth_ = 0;
};

void WriteString(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::DecodeOne(s, i);
    if (d.invalid) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Valid JSON, but not valid inside JavaScript string literals.
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out += '"';
}

bool IsFiniteLiteral(std::string_view literal) {
  return !literal.empty() && literal != "NaN" && literal != "+Inf" && literal != "-Inf";
}

base::Result<void> WriteValue(const Value& v, int indent, int depth, std::string& out) {
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * level), ' ');
  };
  switch (v.kind) {
    case Value::Kind::kNull:
      out += "null";
      return {};
    case Value::Kind::kBool:
      out += v.boolean ? "true" : "false";
      return {};
    case Value::Kind::kNumber:
      if (!IsFiniteLiteral(v.text)) {
        return base::Fail(base::Errorf("json: unsupported value: {}", v.text));
      }
      out += v.text;
      return {};
    case Value::Kind::kString:
      WriteString(v.text, out);
      return {};
    case Value::Kind::kArray: {
      if (v.items.empty()) {
        out += "[]";
        return {};
      }
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        if (indent > 0) newline(depth + 1);
        auto r = WriteValue(v.items[i], indent, depth + 1, out);
        if (!r) return r;
      }
      if (indent > 0) newline(depth);
      out += ']';
      return {};
    }
    case Value::Kind::kObject: {
      if (v.members.empty()) {
        out += "{}";
        return {};
      }
      out += '{';
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i > 0) out += ',';
        if (indent > 0) newline(depth + 1);
        WriteString(v.members[i].first, out);
        out += indent > 0 ? ": " : ":";
        auto r = WriteValue(v.members[i].second, indent, depth + 1, out);
        if (!r) return r;
      }
      if (indent > 0) newline(depth);
      out += '}';
      return {};
    }
  }
  return {};
}

template <typename F>
std::string FormatRealImpl(F f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  F abs = std::fabs(f);
  bool exponent = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, f,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  (void)ec;
  std::string s(buf, end);
  if (exponent) {
    // e-07 -> e-7, as the shortest form reads.
    std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

}  // namespace

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  return "unknown";
}

base::Result<Value> Parse(std::string_view text) {
  Builder builder;
  if (auto read = ReadEvents(text, builder); !read) return base::Fail(read.error());
  return std::move(builder.root);
}

base::Result<void> ReadEvents(std::string_view text, Events& events) {
  EventsAdapter adapter(events);
  bool ok = json::sax_parse(text.begin(), text.end(), &adapter,
                            nlohmann::detail::input_format_t::json, true, false);
  if (!ok) {
    return base::Fail(base::Errorf("invalid JSON: {}",
                                   adapter.error_.empty() ? "malformed input" : adapter.error_));
  }
  return {};
}

bool NestsTooDeeply(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::string EscapeHTML(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

base::Result<std::string> Write(const Value& value, int indent) {
  std::string out;
  auto r = WriteValue(value, indent, 0, out);
  if (!r) return base::Fail(r.error());
  return out;
}

std::string FormatReal(double d) { return FormatRealImpl(d); }
std::string FormatReal(float f) { return FormatRealImpl(f); }

const Value* FindMember(const Value& value, std::string_view name) {
  if (value.kind != Value::Kind::kObject) return nullptr;
  for (auto it = value.members.rbegin(); it != value.members.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

}  // namespace morvex::jsonutil
