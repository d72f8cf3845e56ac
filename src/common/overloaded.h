// Visitor from a set of lambdas, for std::visit.
#pragma once

namespace tessaly {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace tessaly
