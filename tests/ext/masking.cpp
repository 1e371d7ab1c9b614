// tolva_testing.masking: the kit's secret matcher, for tests against plain Python. The matcher
// (src/tolva_computer_use/_secret_matcher.cpp) is plain C++, so this extension compiles it in
// and calls it directly, not through the kit's Python functions.
//
// Texts and values are str, crossing as UTF-8 (lone surrogates pass); values are masked in the
// order given.
// - `mask(text, values)`: the masked text, or `text` itself when no value occurs.
// - `ranges(text, values, code_points=False)`: the ranges [start, end) the masks replace, as byte
//   offsets of the UTF-8 text (code point indices with `code_points`), or None for a list the
//   matcher masks value after value.
// - `mask_in_threads(texts, values, threads)`: every text masked by `threads` threads of their
//   own, sharing one compiled mask, without the GIL.
// - `scratch_bytes()`: what the calling thread keeps between scans; `KEPT_SCRATCH_BYTES`, its bound.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_secret_matcher.hpp"

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;
namespace cu = tolva::cu;

namespace {

std::vector<std::string> values_of(nb::handle values) {
    std::vector<std::string> out;
    for (nb::handle v : values) out.push_back(rt::utf8(v));
    return out;
}

nb::object mask(nb::object text, nb::object values) {
    cu::SecretMask compiled(values_of(values));
    rt::Utf8 u = rt::utf8_view(text);
    std::string out;
    if (!compiled.apply(u.view, out)) return text;
    return rt::str_of(out);
}

nb::object ranges(nb::object text, nb::object values, bool code_points) {
    cu::SecretMask compiled(values_of(values));
    rt::Utf8 u = rt::utf8_view(text);
    std::optional<cu::MaskRanges> found = compiled.ranges(u.view);
    if (!found) return nb::none();
    if (code_points) cu::to_code_points(u.view, *found);
    nb::list out;
    for (auto [start, end] : *found) out.append(nb::make_tuple(start, end));
    return out;
}

nb::object mask_in_threads(nb::object texts, nb::object values, size_t threads) {
    const cu::SecretMask compiled(values_of(values));
    std::vector<std::string> inputs = values_of(texts);
    std::vector<std::string> outputs(inputs.size());
    {
        nb::gil_scoped_release release;
        std::atomic<size_t> next{0};
        std::vector<std::thread> pool;
        for (size_t t = 0; t < threads; ++t) {
            pool.emplace_back([&] {
                for (size_t i; (i = next.fetch_add(1)) < inputs.size();) {
                    if (!compiled.apply(inputs[i], outputs[i])) outputs[i] = inputs[i];
                }
            });
        }
        for (std::thread& t : pool) t.join();
    }
    nb::list out;
    for (const std::string& o : outputs) out.append(rt::str_of(o));
    return out;
}

void init(nb::module_ m) {
    rt::def(m, "mask", "text, values", &mask);
    rt::def(m, "ranges", "text, values, code_points=False", &ranges);
    rt::def(m, "mask_in_threads", "texts, values, threads", &mask_in_threads);
    rt::def(m, "scratch_bytes", "", []() { return cu::SecretMask::scratch_bytes(); });
    m.attr("KEPT_SCRATCH_BYTES") = cu::SecretMask::kKeptScratchBytes;
}

}  // namespace

TOLVA_LAZY_SUBMODULE("masking", init);
