// The kit's spans for its C++ modules. While tracing is off the work simply runs.
//
//   co_await cu::traced("tolvacu.sandbox.provision", {{"backend", nb::str("local")}}, provision(self));
//   cu::with_span("tolvacu.artifact.save", {}, [&] { ... });
//
// A failure leaving the span is recorded (code, masked text and stack trace, status ERROR) and
// goes on unchanged. The span is the current one for whatever the work starts meanwhile. Need the
// GIL; the tracing module must have been imported.
#pragma once

#include "runtime/asyncio.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tolva::cu {

namespace nb = nanobind;
namespace rt = tolva::rt;

using SpanAttributes = std::vector<std::pair<std::string, nb::object>>;

// Starts a span and makes it current (a scope to close with close_span).
nb::object open_span(std::string_view name, const SpanAttributes& attributes);
// Ends the span of `scope`, recording `error` when it is not None.
void close_span(nb::handle scope, nb::handle error);

template <class T>
rt::Task<T> traced(std::string name, SpanAttributes attributes, rt::Task<T> work) {
    nb::object scope = open_span(name, attributes);
    auto out = co_await rt::capture(std::move(work));
    close_span(scope, out ? nb::none() : out.exception());
    if (!out) out.rethrow();
    if constexpr (!std::is_void_v<T>) co_return std::move(out.value());
}

rt::Task<nb::object> traced(std::string name, SpanAttributes attributes, nb::object awaitable);

template <class F>
auto with_span(std::string_view name, const SpanAttributes& attributes, F&& body) -> decltype(body()) {
    nb::object scope = open_span(name, attributes);
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            close_span(scope, nb::none());
        } else {
            auto result = body();
            close_span(scope, nb::none());
            return result;
        }
    } catch (...) {
        close_span(scope, rt::exception_object(std::current_exception()));
        throw;
    }
}

}  // namespace tolva::cu
