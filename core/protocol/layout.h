// Wire layouts as field lists: one list per message drives both its writer and
// its reader, so no field offset is written twice. Internal to core/.
//
// A layout is Layout<F...> over one record type; each F is a field:
//   Field<&R::member>            the member in its wire form (Wire<member type>)
//   Ranged<&R::member, lo, hi>   the same, a read outside [lo, hi] refused
//   List<&R::count, &R::items>   the count, then that many items; at most the
//                                array's length both ways, unused slots zeroed
// Fields follow each other without gaps, in list order. A field is any type
// with: Record, min_size, fixed, fits(r), size(r), put(p, r), get(p, end, r).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/protocol/wire.h"

namespace tesk_layout {

// How one value travels: its wire size, writer and reader. A reader returns
// false for bytes the value cannot come from (only custom forms refuse).
template <class T>
struct Wire;

template <>
struct Wire<uint8_t> {
  static constexpr size_t size = 1;
  static void put(uint8_t *p, uint8_t v) { *p = v; }
  static bool get(const uint8_t *p, uint8_t &v) {
    v = *p;
    return true;
  }
};
template <>
struct Wire<uint16_t> {
  static constexpr size_t size = 2;
  static void put(uint8_t *p, uint16_t v) { tesk_wire::put_u16(p, v); }
  static bool get(const uint8_t *p, uint16_t &v) {
    v = tesk_wire::get_u16(p);
    return true;
  }
};
template <>
struct Wire<uint32_t> {
  static constexpr size_t size = 4;
  static void put(uint8_t *p, uint32_t v) { tesk_wire::put_u32(p, v); }
  static bool get(const uint8_t *p, uint32_t &v) {
    v = tesk_wire::get_u32(p);
    return true;
  }
};
// Signed values travel as their two's-complement bits.
template <>
struct Wire<int32_t> {
  static constexpr size_t size = 4;
  static void put(uint8_t *p, int32_t v) { tesk_wire::put_u32(p, uint32_t(v)); }
  static bool get(const uint8_t *p, int32_t &v) {
    v = int32_t(tesk_wire::get_u32(p));
    return true;
  }
};
template <>
struct Wire<uint64_t> {
  static constexpr size_t size = 8;
  static void put(uint8_t *p, uint64_t v) { tesk_wire::put_u64(p, v); }
  static bool get(const uint8_t *p, uint64_t &v) {
    v = tesk_wire::get_u64(p);
    return true;
  }
};

// Values copied byte for byte as the record holds them: byte arrays, text, and
// whatever a layout asks for with Raw.
template <class T>
struct Raw {
  static constexpr size_t size = sizeof(T);
  static constexpr bool raw = true;
  static void put(uint8_t *p, const T &v) { std::memcpy(p, &v, sizeof(T)); }
  static bool get(const uint8_t *p, T &v) {
    std::memcpy(&v, p, sizeof(T));
    return true;
  }
};
template <size_t N>
struct Wire<uint8_t[N]> : Raw<uint8_t[N]> {};
template <>
struct Wire<char> : Raw<char> {};

// A fixed layout used as the wire form of one item of a List.
template <class L>
struct AsWire {
  static_assert(L::fixed, "list items have a fixed size");
  static constexpr size_t size = L::min_size;
  static void put(uint8_t *p, const typename L::Record &v) { L::put(p, v); }
  static bool get(const uint8_t *p, typename L::Record &v) { return L::get(p, p + size, v) != nullptr; }
};

template <class W>
concept RawWire = requires { requires W::raw; };

// One member of the record.
template <auto Member>
struct Field;
template <class R, class T, T R::*M>
struct Field<M> {
  using Record = R;
  static constexpr size_t min_size = Wire<T>::size;
  static constexpr bool fixed = true;
  static bool fits(const R &) { return true; }
  static size_t size(const R &) { return min_size; }
  static uint8_t *put(uint8_t *p, const R &r) {
    Wire<T>::put(p, r.*M);
    return p + min_size;
  }
  // Layout::get has checked that the bytes are there.
  static const uint8_t *get(const uint8_t *p, const uint8_t *, R &r) {
    return Wire<T>::get(p, r.*M) ? p + min_size : nullptr;
  }
};

// A member whose value must lie in [Lo, Hi] to be read.
template <auto Member, auto Lo, auto Hi>
struct Ranged : Field<Member> {
  using typename Field<Member>::Record;
  static const uint8_t *get(const uint8_t *p, const uint8_t *end, Record &r) {
    p = Field<Member>::get(p, end, r);
    return p && r.*Member >= Lo && r.*Member <= Hi ? p : nullptr;
  }
};

// A count member, then that many items from an array member, each in the form
// ItemWire gives (Wire<item> by default). A count above the array's length is
// refused by fits() and by get(); get() zeroes the slots past the count.
template <auto Count, auto Items, class ItemWire = void>
struct List;
template <class R, class C, class Item, size_t N, C R::*Count, Item (R::*Items)[N], class ItemWire>
struct List<Count, Items, ItemWire> {
  using Record = R;
  using W = std::conditional_t<std::is_void_v<ItemWire>, Wire<Item>, ItemWire>;
  static constexpr size_t min_size = Wire<C>::size;
  static constexpr bool fixed = false;
  static bool fits(const R &r) { return size_t(r.*Count) <= N; }
  static size_t size(const R &r) { return min_size + W::size * size_t(r.*Count); }
  static uint8_t *put(uint8_t *p, const R &r) {
    const size_t n = size_t(r.*Count);
    Wire<C>::put(p, r.*Count);
    p += min_size;
    if constexpr (RawWire<W>) {
      if (n) std::memcpy(p, r.*Items, W::size * n);
      return p + W::size * n;
    } else {
      for (size_t i = 0; i < n; ++i, p += W::size) W::put(p, (r.*Items)[i]);
      return p;
    }
  }
  // end leaves room for the fixed fields after this one.
  static const uint8_t *get(const uint8_t *p, const uint8_t *end, R &r) {
    C count{};
    Wire<C>::get(p, count);
    p += min_size;
    const size_t n = size_t(count);
    if (n > N || size_t(end - p) / W::size < n) return nullptr;
    r.*Count = count;
    Item *items = r.*Items;
    if constexpr (RawWire<W>) {
      if (n) std::memcpy(items, p, W::size * n);
      p += W::size * n;
    } else {
      for (size_t i = 0; i < n; ++i, p += W::size)
        if (!W::get(p, items[i])) return nullptr;
    }
    if (n < N) std::memset(static_cast<void *>(items + n), 0, sizeof(Item) * (N - n));
    return p;
  }
};

template <class... F>
struct Layout {
  static_assert(sizeof...(F) > 0, "a layout lists at least one field");
  using Record = typename std::tuple_element_t<0, std::tuple<F...>>::Record;
  static_assert((std::is_same_v<Record, typename F::Record> && ...), "one record per layout");

  // Bytes of the fields with every list empty; the whole size when fixed.
  static constexpr size_t min_size = (F::min_size + ...);
  static constexpr bool fixed = (F::fixed && ...);

  // False when a value cannot travel (a list longer than its array).
  static bool fits(const Record &r) { return (F::fits(r) && ...); }
  static size_t size(const Record &r) {
    if constexpr (fixed) return min_size;
    else return (F::size(r) + ...);
  }
  // Writes size(r) bytes at p (fits(r) holds) and returns the end.
  static uint8_t *put(uint8_t *p, const Record &r) {
    ((p = F::put(p, r)), ...);
    return p;
  }
  // Reads the fields from [p, end): the position after them, or nullptr when
  // the bytes run short or a field refuses its value (r is then partly written).
  static const uint8_t *get(const uint8_t *p, const uint8_t *end, Record &r) {
    if (size_t(end - p) < min_size) return nullptr;
    return get_each(p, end, r, std::index_sequence_for<F...>{});
  }

 private:
  // Bytes the fixed parts after field i take, kept clear of a list before them.
  static constexpr size_t after(size_t i) {
    constexpr size_t sizes[] = {F::min_size...};
    size_t sum = 0;
    for (size_t k = i + 1; k < sizeof...(F); ++k) sum += sizes[k];
    return sum;
  }
  template <size_t... I>
  static const uint8_t *get_each(const uint8_t *p, const uint8_t *end, Record &r, std::index_sequence<I...>) {
    ((p = F::get(p, end - std::integral_constant<size_t, after(I)>::value, r)) && ...);
    return p;
  }
};

}  // namespace tesk_layout
