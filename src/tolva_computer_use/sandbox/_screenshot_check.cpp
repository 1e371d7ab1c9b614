// Part of tolva_computer_use.sandbox.base (base.cpp): the check every provider hands a screenshot
// through before it goes on (base.hpp says what passes). The size is weighed before anything is
// copied or decoded; the PNG's chunks are checked without the GIL beyond a megabyte.
#include "tolva_computer_use/sandbox/base.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_gif_encoder.hpp"
#include "tolva_computer_use/errors.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu {

void refuse_screenshot(const std::string& message) { rt::raise_instance(err::DesktopError(rt::str_of(message))); }

namespace {

// Checking the file's chunks is a pass over all of it: without the GIL beyond this size.
constexpr size_t kCheckWithoutGil = size_t{1} << 20;

long long screenshot_limit(nb::handle self) {
    nb::object bound = rt::attr_or_none(self, "_screenshot_max_bytes");
    if (bound.is_none()) return kScreenshotMaxBytes;
    return nb::cast<long long>(bound);
}

std::optional<std::string> over_bytes(size_t size, long long limit) {
    if (size <= static_cast<unsigned long long>(limit)) return std::nullopt;
    return "The sandbox's screenshot is " + std::to_string(size) + " bytes, over the bound of " +
           std::to_string(limit) + " bytes (the setting screenshot_max_bytes).";
}

std::optional<std::string> png_refusal(std::string_view png, long long limit) {
    using recording::PngHeader;
    if (auto over = over_bytes(png.size(), limit)) return over;
    PngHeader header;
    if (png.size() > kCheckWithoutGil) {
        nb::gil_scoped_release released;
        header = recording::png_check(png);
    } else {
        header = recording::png_check(png);
    }
    switch (header.status) {
        case PngHeader::Sane:
            return std::nullopt;
        case PngHeader::NotPng:
            return png.empty() ? "The sandbox's screenshot is empty." : "The sandbox's screenshot is not a PNG image.";
        case PngHeader::Damaged:
            return "The sandbox's screenshot is a damaged PNG image.";
        case PngHeader::TooLarge:
            return "The sandbox's screenshot declares " + std::to_string(header.width) + " x " +
                   std::to_string(header.height) + " pixels, over the bound of " +
                   std::to_string(recording::kMaxImagePixels) + " pixels.";
    }
    return std::nullopt;
}

}  // namespace

nb::object screenshot_bound(nb::handle config) {
    nb::object bound = config.is_none() ? nb::none() : rt::attr_or_none(config, "screenshot_max_bytes");
    return bound.is_none() ? nb::int_(kScreenshotMaxBytes) : bound;
}

// The bytes are read where they are (a bytearray from a provider's SDK is never copied into bytes
// first), so that a screenshot over the bound costs nothing but its refusal.
std::optional<std::string> screenshot_refusal(nb::handle self, nb::handle png) {
    long long limit = screenshot_limit(self);
    rt::Buffer buffer(png);
    return png_refusal(buffer.bytes(), limit);
}

void check_screenshot(nb::handle self, nb::handle png) {
    if (auto refusal = screenshot_refusal(self, png)) refuse_screenshot(*refusal);
}

nb::object checked_screenshot(nb::handle self, nb::handle png) {
    check_screenshot(self, png);
    return rt::b64encode(png);
}

nb::object checked_screenshot_text(nb::handle self, nb::handle text) {
    long long limit = screenshot_limit(self);
    if (!PyUnicode_Check(text.ptr())) refuse_screenshot("The sandbox's screenshot is not Base64 text.");
    // Weighed by what its characters stand for before anything is allocated or decoded.
    if (auto size = rt::b64decoded_size_over(text, static_cast<unsigned long long>(limit))) {
        refuse_screenshot(*over_bytes(*size, limit));
    }
    rt::Utf8 chars = rt::utf8_view(text);
    size_t bound = rt::base64_decoded_bound(chars.view.size());
    std::unique_ptr<char[]> decoded(new char[bound]);
    std::optional<size_t> size;
    {
        nb::gil_scoped_release released;
        size = rt::base64_decode_into(chars.view, decoded.get());
    }
    if (!size) refuse_screenshot("The sandbox's screenshot is not Base64 text.");
    if (auto refusal = png_refusal({decoded.get(), *size}, limit)) refuse_screenshot(*refusal);
    return nb::borrow(text);
}
}  // namespace tolva::cu
