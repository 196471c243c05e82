// Defer: runs a function when the scope it was declared in ends, however it
// ends. Cancellations and clean-ups are written once, next to what they undo:
//
//   auto [wctx, cancel] = base::WithTimeout(ctx, limit);
//   base::Defer release([&] { cancel(); });
#pragma once

#include <utility>

namespace vorn::base {

template <class F>
class Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  ~Defer() { fn_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F fn_;
};

}  // namespace vorn::base
