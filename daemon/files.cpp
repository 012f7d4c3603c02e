#include "daemon/files.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/utf8.h"

namespace morvex::daemon {

base::Result<std::string> read_small_file(const std::string& path, bool noFollow) {
  auto content = base::ReadRegularFile(path, kMaxSmallFile, !noFollow);
  if (!content) return content;
  if (!utf8::IsValid(*content)) return base::Fail(base::Error(path + " is not valid UTF-8"));
  return content;
}

std::optional<uint32_t> parse_pid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

namespace {

// Finds the interval while the parser walks the text; any return of false ends the walk
// as invalid.
class ExtraConfReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  static constexpr int kMaxDepth = 128;

  std::optional<uint64_t> Result() const {
    if (count_ != 1 || !valid_) return std::nullopt;
    return value_;
  }

  bool null() override { return Scalar(); }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(number_integer_t) override { return Scalar(); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(); }
  bool string(string_t&) override { return Scalar(); }
  bool binary(binary_t&) override { return Scalar(); }
  bool number_unsigned(number_unsigned_t v) override {
    if (!Wanted()) return Scalar();
    ++count_;
    value_ = v;
    valid_ = v >= 1 && v <= 4294967295u;
    Consumed();
    return true;
  }

  bool start_object(std::size_t) override {
    if (Wanted()) return false;
    if (depth_ == 0) topIsObject_ = true;
    return Open();
  }
  bool key(string_t& name) override {
    memberWanted_ = depth_ == 1 && topIsObject_ && name == "heart_beat_interval";
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    if (Wanted()) return false;
    if (depth_ == 0) topIsObject_ = false;
    return Open();
  }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // The value at hand is the interval: the named member, or the top array's first element.
  bool Wanted() const {
    if (depth_ == 1 && topIsObject_) return memberWanted_;
    return depth_ == 1 && !topIsObject_ && elements_ == 0;
  }
  bool Scalar() {
    if (Wanted() || depth_ == 0) return false;
    Consumed();
    return true;
  }
  void Consumed() {
    memberWanted_ = false;
    if (depth_ == 1 && !topIsObject_ && ++elements_ > 1) valid_ = false;
  }
  bool Open() {
    if (depth_ >= 1 && !topIsObject_ && depth_ == 1) Consumed();
    if (depth_ == 1) memberWanted_ = false;
    return ++depth_ <= kMaxDepth;
  }
  bool Close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool topIsObject_ = false;
  bool memberWanted_ = false;
  int elements_ = 0;
  int count_ = 0;
  bool valid_ = true;
  uint64_t value_ = 0;
};

}  // namespace

std::optional<uint64_t> parse_extra_conf(std::string_view text) {
  ExtraConfReader reader;
  bool ok = false;
  try {
    ok =
        nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return reader.Result();
}

}  // namespace morvex::daemon
