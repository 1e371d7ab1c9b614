#include "runtime/base64.hpp"

#include "runtime/cpu.hpp"

#include <array>
#include <cstdint>
#include <cstring>


namespace tolva::rt {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint32_t kBad = 0x01000000;  // above the 24 bits a quad decodes to

int sextet(unsigned char c) noexcept {
    for (int i = 0; i < 64; ++i) {
        if (static_cast<unsigned char>(kAlphabet[i]) == c) return i;
    }
    return -1;
}

// One table per position in a quad, each value already shifted into place, so a quad decodes
// with four loads and three ORs; an invalid character sets a bit above the 24 data bits.
using QuadTable = std::array<uint32_t, 256>;
constexpr QuadTable make_table(int shift) {
    QuadTable t{};
    for (int c = 0; c < 256; ++c) {
        int v = -1;
        for (int i = 0; i < 64; ++i) {
            if (static_cast<unsigned char>(kAlphabet[i]) == c) v = i;
        }
        t[c] = v < 0 ? kBad : static_cast<uint32_t>(v) << shift;
    }
    return t;
}
constexpr QuadTable kQ0 = make_table(18), kQ1 = make_table(12), kQ2 = make_table(6), kQ3 = make_table(0);

inline uint32_t decode_quad(const unsigned char* p) noexcept { return kQ0[p[0]] | kQ1[p[1]] | kQ2[p[2]] | kQ3[p[3]]; }

inline void put3(uint32_t v, char* out) noexcept {
    out[0] = static_cast<char>(v >> 16);
    out[1] = static_cast<char>(v >> 8);
    out[2] = static_cast<char>(v);
}

bool is_space(unsigned char c) noexcept {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v';
}

// The careful path, from wherever the fast one stopped: white space skipped, padding checked.
std::optional<size_t> decode_rest(const unsigned char* p, const unsigned char* end, char* out) noexcept {
    char* const start = out;
    int held[4];
    int n = 0;
    int padding = 0;
    for (; p < end; ++p) {
        unsigned char c = *p;
        if (is_space(c)) continue;
        if (c == '=') {
            // Padding completes the last quad: only after two or three characters of it.
            if (n < 2 || padding + n >= 4) return std::nullopt;
            ++padding;
            continue;
        }
        if (padding) return std::nullopt;  // data after padding
        int v = sextet(c);
        if (v < 0) return std::nullopt;
        held[n++] = v;
        if (n == 4) {
            put3(static_cast<uint32_t>(held[0] << 18 | held[1] << 12 | held[2] << 6 | held[3]), out);
            out += 3;
            n = 0;
        }
    }
    if (padding && n + padding != 4) return std::nullopt;
    if (n == 1) return std::nullopt;  // six bits cannot make a byte
    if (n >= 2) *out++ = static_cast<char>(held[0] << 2 | held[1] >> 4);
    if (n == 3) *out++ = static_cast<char>((held[1] & 0xF) << 4 | held[2] >> 2);
    return static_cast<size_t>(out - start);
}

// Large inputs are worked on without the GIL; below this, releasing it costs more than it gives.
constexpr size_t kReleaseGilBytes = 16 * 1024;

template <class F>
void maybe_without_gil(size_t size, F&& f) {
    if (size >= kReleaseGilBytes) {
        nb::gil_scoped_release release;
        f();
    } else {
        f();
    }
}

nb::bytes decode_to_bytes(std::string_view text) {
    // The exact size for text without white space, the common case, so that nothing is shrunk
    // afterwards. Never too small: every four characters of the text, padding and white space
    // included, decode to at most three bytes, and the padding decodes to none.
    size_t n = text.size();
    size_t size = n / 4 * 3 + (n % 4 == 3 ? 2 : n % 4 == 2 ? 1 : 0);
    if (n % 4 == 0 && n > 0 && text[n - 1] == '=') size -= text[n - 2] == '=' ? 2 : 1;
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!raw) throw nb::python_error();
    std::optional<size_t> written;
    maybe_without_gil(n, [&] { written = base64_decode_into(text, PyBytes_AS_STRING(raw)); });
    if (!written) {
        Py_DECREF(raw);
        raise(PyExc_ValueError, "Invalid base64 text");
    }
    if (*written != size && _PyBytes_Resize(&raw, static_cast<Py_ssize_t>(*written)) != 0) throw nb::python_error();
    return nb::steal<nb::bytes>(raw);
}

#ifdef TOLVA_HAVE_AVX2_TARGET
// Whole blocks of 32 alphabet characters, 32 at a time, with AVX2 (the method of Muła and Lemire):
// each character's class is looked up by its two nibbles, so one test finds any character
// outside the alphabet; a second lookup gives what to add to each character for its six bits,
// and two multiply-adds and two shuffles pack the 32 sextets into 24 bytes. Stops at the first
// block holding anything else (white space, padding, garbage) for the careful path to go on
// from, and where fewer than 48 characters are left: every block stores 32 bytes, which the
// output has room for only while that many characters follow.
__attribute__((target("avx2"))) size_t decode_blocks_avx2(const unsigned char*& p, const unsigned char* end,
                                                          char* out) noexcept {
    const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                            0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                            0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                              -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i mask_2f = _mm256_set1_epi8(0x2f);
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                                          9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
    size_t written = 0;
    while (end - p >= 48) {
        __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
        __m256i lo_nibbles = _mm256_and_si256(in, nibble);
        __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
        __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
        if (!_mm256_testz_si256(lo, hi)) break;
        __m256i eq_2f = _mm256_cmpeq_epi8(in, mask_2f);
        __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles));
        __m256i sextets = _mm256_add_epi8(in, roll);
        __m256i pairs = _mm256_maddubs_epi16(sextets, _mm256_set1_epi32(0x01400140));
        __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), gather);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + written), bytes);
        p += 32;
        written += 24;
    }
    return written;
}

#endif

}  // namespace

void base64_encode_into(std::string_view data, char* out) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    size_t n = data.size();
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = static_cast<uint32_t>(p[i]) << 16 | static_cast<uint32_t>(p[i + 1]) << 8 | p[i + 2];
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = kAlphabet[(v >> 6) & 63];
        out[3] = kAlphabet[v & 63];
        out += 4;
    }
    if (size_t left = n - i) {
        uint32_t v = static_cast<uint32_t>(p[i]) << 16 | (left == 2 ? static_cast<uint32_t>(p[i + 1]) << 8 : 0);
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out[3] = '=';
    }
}

std::string base64_encode(std::string_view data) {
    std::string out(base64_encoded_size(data.size()), '\0');
    base64_encode_into(data, out.data());
    return out;
}

std::optional<size_t> base64_decode_into(std::string_view text, char* out) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    char* const start = out;
#ifdef TOLVA_HAVE_AVX2_TARGET
    if (has_avx2()) out += decode_blocks_avx2(p, end, out);
#endif
    // Whole quads of alphabet characters, two at a time; the first quad holding anything else
    // (white space, padding, garbage) hands over to the careful path.
    while (end - p >= 8) {
        uint32_t a = decode_quad(p), b = decode_quad(p + 4);
        if ((a | b) & kBad) break;
        put3(a, out);
        put3(b, out + 3);
        p += 8;
        out += 6;
    }
    while (end - p >= 4) {
        uint32_t a = decode_quad(p);
        if (a & kBad) break;
        put3(a, out);
        p += 4;
        out += 3;
    }
    auto rest = decode_rest(p, end, out);
    if (!rest) return std::nullopt;
    return static_cast<size_t>(out - start) + *rest;
}

size_t base64_decoded_size(std::string_view text) noexcept {
    // Branch-free over the bytes, so that the compiler makes it a vector loop: the text of a
    // rejected oversized screenshot is a few hundred megabytes.
    size_t skipped = 0;
    for (unsigned char c : text) skipped += static_cast<size_t>((c <= ' ') | (c == '='));
    return (text.size() - skipped) * 3 / 4;
}

std::optional<std::string> base64_decode(std::string_view text) {
    std::string out(base64_decoded_bound(text.size()), '\0');
    auto n = base64_decode_into(text, out.data());
    if (!n) return std::nullopt;
    out.resize(*n);
    return out;
}

nb::bytes b64decode(nb::handle text) {
    if (PyUnicode_Check(text.ptr())) {
        if (!PyUnicode_IS_ASCII(text.ptr())) raise(PyExc_ValueError, "Invalid base64 text: not ASCII");
        // An ASCII str keeps its characters as one byte each: read in place, no copy. The str is
        // immutable and the caller holds it, so it outlives the GIL-free decoding.
        std::string_view chars(static_cast<const char*>(PyUnicode_DATA(text.ptr())),
                               static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
        return decode_to_bytes(chars);
    }
    if (!PyObject_CheckBuffer(text.ptr())) {
        raise(PyExc_TypeError, "base64 text must be a str or a bytes-like object, not " + type_name_of(text));
    }
    Buffer buffer(text);
    return decode_to_bytes(buffer.bytes());
}

nb::str b64encode(nb::handle data) {
    if (PyUnicode_Check(data.ptr()) || !PyObject_CheckBuffer(data.ptr())) {
        raise(PyExc_TypeError, "data to encode must be a bytes-like object, not " + type_name_of(data));
    }
    Buffer buffer(data);
    std::string_view bytes = buffer.bytes();
    size_t size = base64_encoded_size(bytes.size());
    // An ASCII str is written in place; its characters are its bytes.
    PyObject* raw = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
    if (!raw) throw nb::python_error();
    char* out = static_cast<char*>(PyUnicode_DATA(raw));
    maybe_without_gil(bytes.size(), [&] { base64_encode_into(bytes, out); });
    return nb::steal<nb::str>(raw);
}

size_t b64decoded_size(nb::handle text) {
    if (PyUnicode_Check(text.ptr())) {
        // An ASCII str's characters in place; any other str's UTF-8, a lone surrogate passed
        // through (JSON may carry one): weighed, never refused here, as its decoding refuses it.
        Utf8 chars = utf8_view(text);
        size_t size = 0;
        maybe_without_gil(chars.view.size(), [&] { size = base64_decoded_size(chars.view); });
        return size;
    }
    if (!PyObject_CheckBuffer(text.ptr())) {
        raise(PyExc_TypeError, "base64 text must be a str or a bytes-like object, not " + type_name_of(text));
    }
    Buffer buffer(text);
    size_t size = 0;
    maybe_without_gil(buffer.bytes().size(), [&] { size = base64_decoded_size(buffer.bytes()); });
    return size;
}

std::optional<size_t> b64decoded_size_over(nb::handle text, unsigned long long limit) {
    size_t length = 0;
    if (PyUnicode_Check(text.ptr())) {
        length = utf8_view(text).view.size();
    } else if (PyObject_CheckBuffer(text.ptr())) {
        length = Buffer(text).bytes().size();
    }
    if (base64_decoded_bound(length) <= limit) return std::nullopt;
    size_t size = b64decoded_size(text);
    if (size <= limit) return std::nullopt;
    return size;
}

}  // namespace tolva::rt
