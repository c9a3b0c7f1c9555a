/*
 * Draws each character independently from std::random_device.
 */
#include "common/random_name.hpp"

#include <random>

namespace studio {

std::string random_name(std::size_t length) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  // sizeof counts the closing NUL: 37 - 2 = 35, the index of '9'.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string name;
  for (std::size_t i = 0; i < length; ++i) name.push_back(kAlphabet[pick(device)]);
  return name;
}

}  // namespace studio
