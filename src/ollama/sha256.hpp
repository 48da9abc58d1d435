// SHA-256 over bytes that arrive in pieces, written as lower-case hex.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velloran {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given so far, as 64 hex digits.
  std::string hex_digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velloran
