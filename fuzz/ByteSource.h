// Reads a fuzzer's input as a stream of choices. Past the end every read
// gives zeros, so a target can go on without testing for the end at each step.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zel::fuzz {

class ByteSource {
public:
    ByteSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return at_ >= size_; }
    size_t Remaining() const { return size_ - at_; }

    uint8_t Byte() { return Empty() ? 0 : data_[at_++]; }
    bool Bool() { return (Byte() & 1) != 0; }
    // Little-endian; each read is its own statement, so that every compiler
    // takes the bytes in the same order.
    uint16_t U16() {
        uint16_t low = Byte();
        return static_cast<uint16_t>(low | (Byte() << 8));
    }
    uint32_t U32() {
        uint32_t low = U16();
        return low | (uint32_t{U16()} << 16);
    }
    // A number from 0 to limit, both included.
    uint32_t Below(uint32_t limit) { return limit == 0 ? 0 : U32() % (limit + 1); }

    // Up to `count` bytes, fewer at the end of the input.
    std::vector<uint8_t> Bytes(size_t count) {
        size_t taken = std::min(count, Remaining());
        std::vector<uint8_t> out(data_ + at_, data_ + at_ + taken);
        at_ += taken;
        return out;
    }
    // A run of bytes whose length, at most maxLength, comes first.
    std::vector<uint8_t> Sized(size_t maxLength) { return Bytes(std::min<size_t>(U16(), maxLength)); }
    std::vector<uint8_t> Rest() { return Bytes(Remaining()); }

    // A wide text of at most maxLength characters, any code values.
    std::wstring WideText(size_t maxLength) {
        std::wstring text;
        size_t length = std::min<size_t>(Byte(), maxLength);
        for (size_t i = 0; i < length && !Empty(); ++i) {
            uint8_t kind = Byte();
            text += static_cast<wchar_t>(kind < 0xC0 ? kind : kind < 0xF0 ? U16() : U32() & 0x7FFFFFFF);
        }
        return text;
    }

    template <typename T, size_t N>
    const T& Pick(const T (&choices)[N]) {
        return choices[Byte() % N];
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace zel::fuzz
