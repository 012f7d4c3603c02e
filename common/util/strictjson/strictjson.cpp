#include "common/util/strictjson/strictjson.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace morvex::strictjson {

base::Result<void> CheckDepth(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) {
          return base::Fail(base::Errorf("JSON nested deeper than {} levels", maxDepth));
        }
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape at text[i] (a backslash, "u" and four hex digits), or -1.
int EscapedUnit(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int d = HexDigit(text[k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

bool IsHigh(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The text with each escaped surrogate that is not half of a pair escaped as U+FFFD (the
// same length), or nothing when it holds none.
std::optional<std::string> RepairLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    const int unit = EscapedUnit(text, i);
    if (unit < 0) {
      ++i;  // the escaped character
      continue;
    }
    if (IsHigh(unit) && IsLow(EscapedUnit(text, i + 6))) {
      i += 11;
      continue;
    }
    if (IsHigh(unit) || IsLow(unit)) {
      if (!out) out.emplace(text);
      out->replace(i, 6, "\\ufffd");
    }
    i += 5;
  }
  return out;
}

// The parser's error without what it last read: the log lines of a refused reply hold no
// part of it.
base::Error Unquoted(const base::Error& err) {
  const std::string& message = err.Message();
  std::size_t quoted = message.find("; last read:");
  if (quoted == std::string::npos) return err;
  return base::Error(message.substr(0, quoted));
}

// Feeds a Sink tree from the reader's events.
class Driver final : public jsonutil::Events {
 public:
  explicit Driver(detail::Sink& root) : root_(root) {}

  bool Scalar(Value v) override {
    if (skipping_ > 0) return true;
    auto sink = Next();
    if (!sink) return false;
    if (!*sink) return true;
    return Check((*sink)->Scalar(v));
  }
  bool Key(std::string key) override {
    if (skipping_ > 0) return true;
    auto member = stack_.back().sink->Member(key);
    if (!member) return Fail(member.error());
    pending_ = std::move(*member);
    return true;
  }
  bool Open(Value::Kind kind) override {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    auto sink = Next();
    if (!sink) return false;
    if (!*sink) {
      skipping_ = 1;
      return true;
    }
    if (!Check((*sink)->Open(kind))) return false;
    stack_.push_back({std::move(*sink), kind});
    return true;
  }
  bool Close() override {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    Frame done = std::move(stack_.back());
    stack_.pop_back();
    return Check(done.sink->Close());
  }

  std::optional<base::Error> err_;

 private:
  struct Frame {
    std::unique_ptr<detail::Sink> owned;
    Value::Kind kind;
    detail::Sink* sink = nullptr;
    Frame(std::unique_ptr<detail::Sink> s, Value::Kind k) : owned(std::move(s)), kind(k) {
      sink = owned.get();
    }
    Frame(detail::Sink* s, Value::Kind k) : kind(k), sink(s) {}
  };
  // The destination of the value that begins now: the root, the key's member or the next
  // item; a null pointer skips it. Nothing after a failure.
  std::optional<std::unique_ptr<detail::Sink>> Next() {
    if (stack_.empty()) {
      if (rootTaken_) return std::unique_ptr<detail::Sink>();
      rootTaken_ = true;
      return std::unique_ptr<detail::Sink>(new Borrowed(root_));
    }
    if (stack_.back().kind == Value::Kind::kObject) return std::move(pending_);
    auto item = stack_.back().sink->Item();
    if (!item) {
      Fail(item.error());
      return std::nullopt;
    }
    return std::move(*item);
  }
  bool Check(const base::Result<void>& r) { return r ? true : Fail(r.error()); }
  bool Fail(const base::Error& err) {
    err_ = err;
    return false;
  }

  // The root, which the caller owns.
  class Borrowed final : public detail::Sink {
   public:
    explicit Borrowed(detail::Sink& s) : s_(s) {}
    base::Result<void> Scalar(const Value& v) override { return s_.Scalar(v); }
    base::Result<void> Open(Value::Kind kind) override { return s_.Open(kind); }
    base::Result<std::unique_ptr<detail::Sink>> Member(std::string_view key) override {
      return s_.Member(key);
    }
    base::Result<std::unique_ptr<detail::Sink>> Item() override { return s_.Item(); }
    base::Result<void> Close() override { return s_.Close(); }

   private:
    detail::Sink& s_;
  };

  detail::Sink& root_;
  bool rootTaken_ = false;
  std::vector<Frame> stack_;
  std::unique_ptr<detail::Sink> pending_;
  int skipping_ = 0;  // the depth inside a skipped value
};

}  // namespace

base::Result<Value> Parse(std::string_view text) {
  if (auto depth = CheckDepth(text); !depth) return base::Fail(depth.error());
  std::optional<std::string> repaired = RepairLoneSurrogates(text);
  auto v = jsonutil::Parse(repaired ? std::string_view(*repaired) : text);
  if (!v) return base::Fail(Unquoted(v.error()));
  return v;
}

namespace detail {

base::Result<void> StreamBudget::Take(std::size_t held, const std::string& path) {
  if (held >= limits.maxItems) {
    return base::Fail(
        base::Errorf("more than {} items in{}", limits.maxItems,
                     path.empty() ? std::string(" the value") : " field \"" + path + "\""));
  }
  if (total >= limits.maxTotalItems) {
    return base::Fail(base::Errorf("more than {} items in all", limits.maxTotalItems));
  }
  ++total;
  return {};
}

base::Result<void> Stream(std::string_view text, Sink& root) {
  if (auto depth = CheckDepth(text); !depth) return base::Fail(depth.error());
  std::optional<std::string> repaired = RepairLoneSurrogates(text);
  Driver driver(root);
  auto read = jsonutil::ReadEvents(repaired ? std::string_view(*repaired) : text, driver);
  if (driver.err_) return base::Fail(*driver.err_);
  if (!read) return base::Fail(Unquoted(read.error()));
  return {};
}

}  // namespace detail

namespace detail {
namespace {

std::string Where(const std::string& path) {
  return path.empty() ? std::string(" value") : " field \"" + path + "\"";
}

base::Error OutOfRange(const Value& v, std::string_view type, const std::string& path) {
  return base::Errorf("number {} out of range for {}{}", v.text, type, Where(path));
}

bool IsIntegerLiteral(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

base::Error Mismatch(const Value& v, std::string_view type, const std::string& path) {
  if (v.kind == Value::Kind::kNumber) {
    return base::Errorf("cannot decode number {} into {}{}", v.text, type, Where(path));
  }
  return base::Errorf("cannot decode {} into {}{}", jsonutil::KindName(v.kind), type, Where(path));
}

base::Result<void> DecodeText(const Value& v, std::string& out, const std::string& path) {
  if (v.kind == Value::Kind::kNull) return {};
  if (v.kind != Value::Kind::kString) return base::Fail(Mismatch(v, "text", path));
  out = v.text;
  return {};
}

base::Result<void> DecodeBool(const Value& v, bool& out, const std::string& path) {
  if (v.kind == Value::Kind::kNull) return {};
  if (v.kind != Value::Kind::kBool) return base::Fail(Mismatch(v, "boolean", path));
  out = v.boolean;
  return {};
}

base::Result<int64_t> DecodeSigned(const Value& v, int64_t min, int64_t max,
                                   const std::string& path) {
  if (v.kind != Value::Kind::kNumber || !IsIntegerLiteral(v.text)) {
    return base::Fail(Mismatch(v, "integer", path));
  }
  int64_t n = 0;
  const char* end = v.text.data() + v.text.size();
  auto [stop, ec] = std::from_chars(v.text.data(), end, n);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && (n < min || n > max))) {
    return base::Fail(OutOfRange(v, "integer", path));
  }
  if (ec != std::errc() || stop != end) return base::Fail(Mismatch(v, "integer", path));
  return n;
}

base::Result<uint64_t> DecodeUnsigned(const Value& v, uint64_t max, const std::string& path) {
  if (v.kind != Value::Kind::kNumber || !IsIntegerLiteral(v.text)) {
    return base::Fail(Mismatch(v, "unsigned integer", path));
  }
  if (!v.text.empty() && v.text[0] == '-') {
    return base::Fail(OutOfRange(v, "unsigned integer", path));
  }
  uint64_t n = 0;
  const char* end = v.text.data() + v.text.size();
  auto [stop, ec] = std::from_chars(v.text.data(), end, n);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > max)) {
    return base::Fail(OutOfRange(v, "unsigned integer", path));
  }
  if (ec != std::errc() || stop != end) return base::Fail(Mismatch(v, "unsigned integer", path));
  return n;
}

base::Result<double> DecodeReal(const Value& v, double max, const std::string& path) {
  if (v.kind != Value::Kind::kNumber) return base::Fail(Mismatch(v, "real", path));
  double d = 0;
  const char* end = v.text.data() + v.text.size();
  auto [stop, ec] = std::from_chars(v.text.data(), end, d);
  if (ec == std::errc::result_out_of_range && stop == end) {
    // Too small to tell from zero reads as zero; too large is out of range.
    d = std::strtod(v.text.c_str(), nullptr);
    if (std::fabs(d) < 1) return 0.0;
  }
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && std::fabs(d) > max)) {
    return base::Fail(OutOfRange(v, "real", path));
  }
  if (ec != std::errc() || stop != end || !std::isfinite(d)) {
    return base::Fail(Mismatch(v, "real", path));
  }
  return d;
}

}  // namespace detail
}  // namespace morvex::strictjson
