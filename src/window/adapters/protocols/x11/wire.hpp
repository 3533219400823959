// What every record that crosses the wire must be: plain bytes with no
// padding holes, laid out exactly as the protocol tables give them. Records
// are copied to and from the socket as they are, so the host must store
// integers least significant byte first, the order the client announces.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <type_traits>

namespace x11 {

static_assert(std::endian::native == std::endian::little,
              "wire records are written as they are laid out in memory");

template <class T>
concept WireRecord = std::is_trivially_copyable_v<T> && std::has_unique_object_representations_v<T>;

template <WireRecord T>
std::span<const std::uint8_t, sizeof(T)> bytesOf(const T& record) {
    return std::span<const std::uint8_t, sizeof(T)>(reinterpret_cast<const std::uint8_t*>(&record),
                                                    sizeof(T));
}

template <WireRecord T>
std::span<std::uint8_t, sizeof(T)> writableBytesOf(T& record) {
    return std::span<std::uint8_t, sizeof(T)>(reinterpret_cast<std::uint8_t*>(&record), sizeof(T));
}

}  // namespace x11
