// The name=value parameters of an instrument definition, and which of them a kind never read.
#include "songc/synth.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <sstream>

namespace songc {

// Looks up an instrument's settings as a number, a text or a comma-separated list, and names the
// ones that were not asked for. num, text and list note the key in used_ even when it is absent
// and the fallback or an empty list comes back, while has only looks and notes nothing. unused
// therefore means something only after the instrument has made its reads.
bool Params::has(const std::string& key) const { return values.count(key) > 0; }

double Params::num(const std::string& key, double fallback) const {
  used_.insert(key);
  auto it = values.find(key);
  if (it == values.end()) return fallback;
  char* end = nullptr;
  const double v = std::strtod(it->second.c_str(), &end);
  if (end == it->second.c_str() || *end)
    throw SongError("parameter " + key + "=" + it->second + " is not a number");
  return v;
}

std::string Params::text(const std::string& key, const std::string& fallback) const {
  used_.insert(key);
  auto it = values.find(key);
  return it == values.end() ? fallback : it->second;
}

std::vector<double> Params::list(const std::string& key) const {
  used_.insert(key);
  std::vector<double> out;
  auto it = values.find(key);
  if (it == values.end()) return out;
  std::stringstream ss(it->second);
  std::string item;
  while (std::getline(ss, item, ',')) {
    char* end = nullptr;
    const double v = std::strtod(item.c_str(), &end);
    // An empty item, as in 1,,2, is refused, but a single comma at the very end passes, since
    // getline yields no item after it.
    if (item.empty() || *end)
      throw SongError("parameter " + key + "=" + it->second + " is not a list of numbers");
    out.push_back(v);
  }
  return out;
}

std::vector<std::string> Params::unused() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : values)
    if (!used_.count(k)) out.push_back(k);
  return out;
}

}  // namespace songc
