#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace larkspire {

// One decoded OSC argument: Float ('f'), Int32 ('i'), Double ('d'), text ('s') or Bool ('T'/'F').
using OSCArgument = std::variant<float, int32_t, double, std::string, bool>;

// An OSC address and its arguments in type-tag order. Built by OSCParser from datagrams, and
// directly (an address with no or one argument) by the command window and the verification suite.
struct OSCMessage {
  std::string address;  // as received; need not begin with "/"
  std::vector<OSCArgument> arguments;

  OSCMessage() = default;
  explicit OSCMessage(std::string messageAddress, std::vector<OSCArgument> messageArguments = {})
      : address(std::move(messageAddress)), arguments(std::move(messageArguments)) {}

  // First argument as a number: a Float as is, a Double narrowed (out of range gives ±inf), an
  // Int32 converted; none for a text, a Bool or no argument.
  std::optional<float> floatValue() const;
  // First argument when it is a text.
  std::optional<std::string> stringValue() const;
  // On/off reading of the first argument: a Bool as is; otherwise a number gives `> 0.5`;
  // otherwise none.
  std::optional<bool> boolValue() const;

  // The argument list as text, e.g. `[1, "a", true, 0.5]`; no arguments give "[]".
  std::string argumentsText() const;

  bool operator==(const OSCMessage&) const = default;
};

// Text form of one argument list: Floats and Doubles in their shortest round-trip form, always
// with a fractional part ("1.0"), exponent form below 1e-4 and above 2^24 (Float) or 2^53 (Double)
// ("1e-05"); Int32 in decimal; texts in double quotes with \\ \" \n \r \t \0 escaped and other
// C0 controls and DEL as \u{XX}; Bools as true/false.
std::string oscArgumentsText(const std::vector<OSCArgument>& arguments);

// One argument in the same text form.
std::string oscArgumentText(const OSCArgument& argument);

// Double to Float without undefined behaviour: beyond the Float range gives ±inf.
float narrowToFloat(double value);

}  // namespace larkspire
