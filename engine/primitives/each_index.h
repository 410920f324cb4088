// A loop over a kernel's few vectors or sections with the index a constant
// the compiler knows from the start. Internal to the kernel headers.
#pragma once

#include <type_traits>
#include <utility>

namespace {

// fn(j) for j = 0 .. Count - 1, or from the last down, with j a
// std::integral_constant. Arrays of vectors (histories, outputs) indexed
// only so stay in registers; indices the compiler learns by unrolling a
// loop come too late for that, and the arrays stay in memory, read and
// written there at every step, putting a store and a load into every
// recurrence.
template <int Count, bool FromLast, class Fn, int... J>
[[gnu::always_inline]] inline void each_index(Fn&& fn, std::integer_sequence<int, J...>) {
    (fn(std::integral_constant<int, FromLast ? Count - 1 - J : J>{}), ...);
}

template <int Count, bool FromLast = false, class Fn>
[[gnu::always_inline]] inline void each_index(Fn&& fn) {
    each_index<Count, FromLast>(fn, std::make_integer_sequence<int, Count>{});
}

}  // namespace
