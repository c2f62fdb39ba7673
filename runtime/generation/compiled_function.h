// Typed wrappers over MLX's function compilation for small fused array functions: a function
// of 1 to 8 arrays returning one array or a tuple of 2 to 4, compiled once and reused.
//
//   auto fused = compile(true, std::function<mx::array(const mx::array&, const mx::array&)>(
//       [](const mx::array& x, const mx::array& g) { return mx::multiply(x, mx::sigmoid(g)); }));
//
// The compiled graph bakes in any array the function closes over: pass every array it reads
// as an argument.
#pragma once

#include <mlx/array.h>
#include <mlx/compile.h>

#include <cstddef>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace corlith {

using ArrayListFunction =
    std::function<std::vector<mlx::core::array>(const std::vector<mlx::core::array>&)>;

inline ArrayListFunction compile(bool shapeless, ArrayListFunction f) {
  return mlx::core::compile(std::move(f), shapeless);
}

namespace compiled_detail {

template <class R>
struct Results;

template <>
struct Results<mlx::core::array> {
  static std::vector<mlx::core::array> toList(mlx::core::array r) { return {std::move(r)}; }
  static mlx::core::array fromList(const std::vector<mlx::core::array>& v) { return v.at(0); }
};

template <class... T>
struct Results<std::tuple<T...>> {
  static_assert((std::is_same_v<T, mlx::core::array> && ...), "results are arrays");
  static_assert(sizeof...(T) >= 2 && sizeof...(T) <= 4, "2 to 4 results");
  static std::vector<mlx::core::array> toList(std::tuple<T...> r) {
    return std::apply([](auto&... a) { return std::vector<mlx::core::array>{a...}; }, r);
  }
  static std::tuple<T...> fromList(const std::vector<mlx::core::array>& v) {
    return fromList(v, std::index_sequence_for<T...>{});
  }
  template <size_t... I>
  static std::tuple<T...> fromList(const std::vector<mlx::core::array>& v,
                                   std::index_sequence<I...>) {
    return std::tuple<T...>{v.at(I)...};
  }
};

template <class R, class F, size_t... I>
R callWithList(const F& f, const std::vector<mlx::core::array>& in, std::index_sequence<I...>) {
  return f(in.at(I)...);
}

}  // namespace compiled_detail

template <class R, class... A>
std::function<R(A...)> compile(bool shapeless, std::function<R(A...)> f) {
  static_assert(sizeof...(A) >= 1 && sizeof...(A) <= 8, "1 to 8 arguments");
  static_assert((std::is_same_v<std::decay_t<A>, mlx::core::array> && ...), "arguments are arrays");
  using Out = compiled_detail::Results<R>;
  ArrayListFunction listed = [f](const std::vector<mlx::core::array>& in) {
    return Out::toList(compiled_detail::callWithList<R>(f, in, std::index_sequence_for<A...>{}));
  };
  auto compiled = mlx::core::compile(std::move(listed), shapeless);
  return [compiled](A... args) { return Out::fromList(compiled({mlx::core::array(args)...})); };
}

}  // namespace corlith
