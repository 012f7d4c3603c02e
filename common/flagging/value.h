// The value types of configuration items: switches, integers and reals, each with its exact
// text rules.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace morvex::flagging {

// An item's plain value: a boolean, a 64-bit signed integer or a 64-bit real.
using PlainValue = std::variant<bool, int64_t, double>;

// "type mismatch": a switch given anything but "enabled" or "disabled".
const base::Error& ErrTypeNotMatch();

// One item's value.
class Value {
 public:
  virtual ~Value() = default;
  // A new, independent value of the same type and value.
  virtual std::unique_ptr<Value> Copy() const = 0;
  virtual PlainValue Get() const = 0;
  // The value's text form.
  virtual std::string GetString() const = 0;
  // Parses text for this type (no white space allowed around it); stores the value when it
  // is valid and set is true. Returns the parse error.
  virtual base::Result<void> ParseAndSet(std::string_view text, bool set) = 0;
};

// A switch: exactly "enabled" (true) or "disabled" (false).
class boolVar final : public Value {
 public:
  explicit boolVar(bool v) : v_(v) {}
  std::unique_ptr<Value> Copy() const override { return std::make_unique<boolVar>(v_); }
  PlainValue Get() const override { return v_; }
  std::string GetString() const override;
  base::Result<void> ParseAndSet(std::string_view text, bool set) override;
  bool GetValue() const { return v_; }

 private:
  bool v_;
};

// An integer: decimal digits with an optional sign, within the 32-bit signed range, kept
// in 64 bits.
class intVar final : public Value {
 public:
  explicit intVar(int64_t v) : v_(v) {}
  std::unique_ptr<Value> Copy() const override { return std::make_unique<intVar>(v_); }
  PlainValue Get() const override { return v_; }
  std::string GetString() const override;
  base::Result<void> ParseAndSet(std::string_view text, bool set) override;
  int64_t GetValue() const { return v_; }

 private:
  int64_t v_;
};

// A real: decimal or exponent notation (no infinities, NaN or hexadecimal forms).
class floatVar final : public Value {
 public:
  explicit floatVar(double v) : v_(v) {}
  std::unique_ptr<Value> Copy() const override { return std::make_unique<floatVar>(v_); }
  PlainValue Get() const override { return v_; }
  std::string GetString() const override;
  base::Result<void> ParseAndSet(std::string_view text, bool set) override;
  double GetValue() const { return v_; }

 private:
  double v_;
};

// The parsers and the real's text form on their own.
base::Result<int64_t> ParseInt32(std::string_view text);
base::Result<double> ParseReal(std::string_view text);
// The shortest digits that read back to v: plain decimal when the decimal exponent lies
// from -4 to 5 (20, 12.5, 0.0001), else exponent form (1e+06, 1.5e-05).
std::string FormatReal(double v);

}  // namespace morvex::flagging
