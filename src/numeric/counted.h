// A count and its noun for a message, singular or plural by the count: "1 value", "0 values",
// "3 values". Every message of the module, the builder, the trainer and the hosts that states a
// count that may be 1 words it through counted().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace netjac {

// `plural` for nouns that do not take an "s" ("matrix", "matrices"); empty: singular + "s".
inline std::string counted(int64_t n, std::string_view singular, std::string_view plural = {}) {
  std::string text = std::to_string(n);
  text += ' ';
  if (n == 1)
    text += singular;
  else if (!plural.empty())
    text += plural;
  else
    (text += singular) += 's';
  return text;
}

}  // namespace netjac
