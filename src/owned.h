// One owner for what the system hands out: a descriptor, a handle.
#pragma once

#include <utility>

namespace posun {

/// Owns what Traits describes (its Type, the None value, and Close): closes
/// it when another takes its place or when it goes, and never twice. Close
/// through Release where a failure of the close matters; one that simply
/// goes has nothing left to report to.
template <typename Traits>
class Owned {
 public:
  using Type = typename Traits::Type;

  Owned() noexcept = default;
  explicit Owned(Type value) : value_(value) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : value_(other.Release()) {}
  Owned& operator=(Owned&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  ~Owned() { Reset(); }

  /// What is owned, or None.
  [[nodiscard]] Type get() const { return value_; }
  [[nodiscard]] bool valid() const { return value_ != Traits::None(); }
  /// Gives it up to the caller, who closes it.
  Type Release() { return std::exchange(value_, Traits::None()); }
  /// Closes what is owned, if anything, and owns value instead.
  void Reset(Type value = Traits::None()) {
    if (valid()) Traits::Close(value_);
    value_ = value;
  }

 private:
  Type value_ = Traits::None();
};

}  // namespace posun
