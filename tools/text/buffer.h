// SPDX-License-Identifier: MIT
// Text made piece by piece in a small buffer of its own and appended to a
// string at once (each of std::string's appends is an out-of-line call,
// and a route's line or JSON object is made of dozens of pieces), and the
// texts that repeat from line to line, made once while they repeat.
#ifndef ROUTE_SNAPSHOT_TEXT_BUFFER_H
#define ROUTE_SNAPSHOT_TEXT_BUFFER_H

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace text_buffer {

// Appends to `out` what is put, in blocks: on flush(), when full, and when
// it goes. Read `out` only after one of those.
class line_buffer {
public:
    static constexpr size_t SIZE = 1024;

    explicit line_buffer(std::string& out) : out_(out) {}
    ~line_buffer() { flush(); }
    line_buffer(const line_buffer&) = delete;
    line_buffer& operator=(const line_buffer&) = delete;

    void flush()
    {
        out_.append(buf_.data(), used_);
        used_ = 0;
    }
    void put(std::string_view text)
    {
        if (text.size() > SIZE - used_) {
            flush();
            if (text.size() > SIZE) {
                out_ += text;
                return;
            }
        }
        std::memcpy(buf_.data() + used_, text.data(), text.size());
        used_ += text.size();
    }
    // A literal: its length known here, the copy is a few moves.
    template <size_t N>
    void put(const char (&text)[N])
    {
        static_assert(N - 1 <= SIZE);
        if (N - 1 > SIZE - used_)
            flush();
        std::memcpy(buf_.data() + used_, text, N - 1);
        used_ += N - 1;
    }
    void put(char c)
    {
        if (used_ == SIZE)
            flush();
        buf_[used_++] = c;
    }
    // `count` copies of `c`.
    void put_repeated(char c, size_t count)
    {
        while (count != 0) {
            if (used_ == SIZE)
                flush();
            const size_t n = count < SIZE - used_ ? count : SIZE - used_;
            std::memset(buf_.data() + used_, c, n);
            used_ += n;
            count -= n;
        }
    }
    // Decimal digits, as std::to_chars writes them.
    template <typename Integer>
    void put_number(Integer value)
    {
        constexpr size_t DIGITS = 21;  // a sign and the 20 digits of 2^64 - 1
        if (SIZE - used_ < DIGITS)
            flush();
        used_ = static_cast<size_t>(std::to_chars(buf_.data() + used_, buf_.data() + SIZE, value).ptr - buf_.data());
    }
    // Room for `most` bytes (at most SIZE) to write at; `commit` takes the
    // end of what was written there.
    char* room(size_t most)
    {
        if (SIZE - used_ < most)
            flush();
        return buf_.data() + used_;
    }
    void commit(const char* end) { used_ = static_cast<size_t>(end - buf_.data()); }

private:
    std::string& out_;
    std::array<char, SIZE> buf_;
    size_t used_ = 0;
};

// A text that repeats from line to line (a table's name, an interface's),
// made by `make` (which appends it to the string it is given) once and kept
// while its number or its name stays the same.
struct remembered {
    bool made = false;
    bool remade = false;  // the last get made the text again
    uint64_t key = 0;
    std::string name;
    std::string text;

    template <typename F>
    std::string_view get(uint64_t k, F make)
    {
        remade = !made || k != key;
        if (remade) {
            text.clear();
            make(text);
            made = true;
            key = k;
        }
        return text;
    }
    template <typename F>
    std::string_view get(std::string_view n, F make)
    {
        remade = !made || n != name;
        if (remade) {
            text.clear();
            make(text);
            made = true;
            name = n;
        }
        return text;
    }
};

}  // namespace text_buffer

#endif
