// Python classes whose methods are C++ functions or coroutines.
//
// Classes are made the way Python makes them (`types.new_class`, `dataclasses.make_dataclass`,
// `enum.StrEnum`), so metaclasses such as ABCMeta, class keywords, several exception bases and
// subclassing from Python behave as for classes written in Python. Instances keep their state
// in ordinary attributes; methods receive the Python `self` object, never a C++ reference to
// it, so an instance cannot die under a suspended method.
#pragma once

#include "runtime/coro.hpp"

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolva::rt {

namespace detail {
template <class F> struct fn_traits : fn_traits<decltype(&std::remove_cvref_t<F>::operator())> {};
template <class R, class... A> struct fn_traits<R (*)(A...)> {
    using ret = R;
    using args = std::tuple<A...>;
};
template <class R, class... A> struct fn_traits<R(A...)> : fn_traits<R (*)(A...)> {};
template <class C, class R, class... A> struct fn_traits<R (C::*)(A...)> : fn_traits<R (*)(A...)> {};
template <class C, class R, class... A> struct fn_traits<R (C::*)(A...) const> : fn_traits<R (*)(A...)> {};
template <class C, class R, class... A> struct fn_traits<R (C::*)(A...) noexcept> : fn_traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...) const noexcept> : fn_traits<R (*)(A...)> {};

template <class Tuple> struct all_by_value;
template <class... A>
struct all_by_value<std::tuple<A...>>
    : std::bool_constant<((!std::is_reference_v<A> && !std::is_pointer_v<A> &&
                           !std::is_same_v<std::remove_cv_t<A>, nb::handle>) && ...)> {};

template <class F>
constexpr void check_coroutine_signature() {
    using T = fn_traits<F>;
    if constexpr (is_task_v<typename T::ret>) {
        // The arguments of a coroutine outlive the call that passed them: a reference or a
        // borrowed handle would point into the argument casters, gone at the first resume.
        static_assert(all_by_value<typename T::args>::value,
                      "coroutine parameters must be taken by value (nb::object, not nb::handle or T&)");
    }
}

template <class F>
constexpr bool returns_task() {
    return is_task_v<typename fn_traits<F>::ret>;
}

template <class F>
constexpr void check_method_signature() {
    using Args = typename fn_traits<F>::args;
    static_assert(std::tuple_size_v<Args> >= 1, "a method takes the Python self as first parameter");
    using Self = std::tuple_element_t<0, Args>;
    static_assert(std::is_same_v<std::remove_cvref_t<Self>, nb::object> ||
                      (std::is_same_v<std::remove_cvref_t<Self>, nb::handle> && !returns_task<F>()),
                  "a method takes the Python self object (nb::object), not a C++ reference to it");
}
}  // namespace detail

// Wraps a callable in a function object that binds as a method, carries a __dict__ (for
// __isabstractmethod__, __wrapped__ and the coroutine marker) and, when `coroutine` is set,
// counts as a coroutine function for inspect.iscoroutinefunction.
nb::object make_function(nb::object impl, const char* name, const char* qualname, const char* module,
                         bool coroutine);

namespace detail {
const char* positional_name(size_t i) noexcept;

template <class P>
auto auto_arg(size_t i) {
    using T = std::remove_cvref_t<P>;
    if constexpr (std::is_same_v<T, nb::args>) return nb::arg("args");
    else if constexpr (std::is_same_v<T, nb::kwargs>) return nb::arg("kwargs");
    else return nb::arg(positional_name(i)).none();
}

template <class F, class... Extra, class... P, size_t... I>
nb::object cpp_function_auto(F&& f, std::tuple<P...>*, std::index_sequence<I...>, const Extra&... extra) {
    return nb::cpp_function(std::forward<F>(f), extra..., auto_arg<P>(I)...);
}

template <class... Extra>
inline constexpr bool has_arg_annotations = ((nb::detail::arg_traits<Extra>::is_arg) || ... || false);
}  // namespace detail

// Where a function lives, for its __name__, __qualname__ and __module__.
struct FunctionName {
    const char* name;
    const char* qualname = nullptr;
    const char* module = nullptr;
};

// A C++ callable as a Python function (see make_function). Coroutine functions are recognised
// by their Task return type. `extra` goes to nanobind: nb::arg annotations (with defaults) and
// a docstring. Without nb::arg annotations every parameter accepts None (nanobind refuses it
// by default) and is named by position.
template <class F, class... Extra>
nb::object function(F&& f, FunctionName where, const Extra&... extra) {
    detail::check_coroutine_signature<F>();
    using Args = typename detail::fn_traits<F>::args;
    nb::object impl;
    if constexpr (detail::has_arg_annotations<Extra...>) {
        impl = nb::cpp_function(std::forward<F>(f), nb::name(where.name), extra...);
    } else {
        impl = detail::cpp_function_auto(std::forward<F>(f), static_cast<Args*>(nullptr),
                                         std::make_index_sequence<std::tuple_size_v<Args>>(), nb::name(where.name),
                                         extra...);
    }
    return make_function(std::move(impl), where.name, where.qualname ? where.qualname : where.name, where.module,
                         detail::returns_task<F>());
}

// Adds a module-level function, marked as a coroutine function when it returns a Task.
template <class F, class... Extra>
void def(nb::handle module, const char* name, F&& f, const Extra&... extra) {
    std::string mod = nb::cast<std::string>(module.attr("__name__"));
    module.attr(name) = function(std::forward<F>(f), {name, name, mod.c_str()}, extra...);
}

class ClassBuilder {
public:
    ClassBuilder(std::string name, nb::handle module);

    ClassBuilder& base(nb::handle b);
    ClassBuilder& metaclass(nb::handle m);
    ClassBuilder& keyword(const char* key, nb::handle value);
    ClassBuilder& doc(const char* text);
    ClassBuilder& attr(const char* name, nb::handle value);

    // Instance method: f(nb::object self, ...). `extra` as for function().
    template <class F, class... Extra>
    ClassBuilder& def(const char* name, F&& f, const Extra&... extra) {
        detail::check_method_signature<F>();
        std::string qn = qualify(name);
        return put(name, function(std::forward<F>(f), {name, qn.c_str(), module_name_.c_str()}, extra...));
    }
    // Static method.
    template <class F, class... Extra>
    ClassBuilder& def_static(const char* name, F&& f, const Extra&... extra) {
        std::string qn = qualify(name);
        return put_wrapped(name, function(std::forward<F>(f), {name, qn.c_str(), module_name_.c_str()}, extra...),
                           Wrap::Static);
    }
    // Class method: f(nb::object cls, ...).
    template <class F, class... Extra>
    ClassBuilder& def_class(const char* name, F&& f, const Extra&... extra) {
        std::string qn = qualify(name);
        return put_wrapped(name, function(std::forward<F>(f), {name, qn.c_str(), module_name_.c_str()}, extra...),
                           Wrap::Class);
    }
    // Read-only property: getter(nb::object self).
    template <class G>
    ClassBuilder& def_property(const char* name, G&& getter, const char* doc = nullptr) {
        std::string qn = qualify(name);
        return put_property(name, function(std::forward<G>(getter), {name, qn.c_str(), module_name_.c_str()}),
                            nb::none(), doc);
    }
    // Read-write property: setter(nb::object self, value).
    template <class G, class S>
    ClassBuilder& def_property(const char* name, G&& getter, S&& setter, const char* doc = nullptr) {
        std::string qn = qualify(name);
        return put_property(name, function(std::forward<G>(getter), {name, qn.c_str(), module_name_.c_str()}),
                            function(std::forward<S>(setter), {name, qn.c_str(), module_name_.c_str()}), doc);
    }
    // An abstract method with no C++ body; `coroutine` marks it `async`.
    ClassBuilder& def_abstract(const char* name, bool coroutine = false, const char* doc = nullptr);
    // An abstract method that still has a default body callers reach through super().
    template <class F, class... Extra>
    ClassBuilder& def_abstract(const char* name, F&& f, const Extra&... extra) {
        def(name, std::forward<F>(f), extra...);
        mark_abstract(name);
        return *this;
    }

    // Creates the class and, unless `publish` is false, sets it on the module.
    nb::object build(bool publish = true);

    nb::dict& namespace_() { return ns_; }
    const std::string& qualname() const { return qualname_; }

private:
    enum class Wrap { Static, Class };
    std::string qualify(const char* member) const { return qualname_ + "." + member; }
    ClassBuilder& put(const char* name, nb::object value);
    ClassBuilder& put_wrapped(const char* name, nb::object fn, Wrap how);
    ClassBuilder& put_property(const char* name, nb::object getter, nb::object setter, const char* doc);
    void mark_abstract(const char* name);

    std::string name_;
    std::string qualname_;
    std::string module_name_;
    nb::object module_;
    std::vector<nb::object> bases_;
    nb::object metaclass_;
    nb::dict keywords_;
    nb::dict ns_;
};

// One field of a dataclass.
struct Field {
    std::string name;
    nb::object type;                  // annotation; typing.Any when empty
    std::optional<nb::object> value;  // default value
    nb::object factory;               // default factory (a fresh value per instance)
    bool repr = true;
    bool compare = true;
    std::optional<bool> hash;
    bool init = true;
    bool kw_only = false;
};

struct DataclassOptions {
    bool frozen = false;
    bool eq = true;
    bool order = false;
    bool kw_only = false;
    bool slots = false;
    std::optional<bool> unsafe_hash;
    std::vector<nb::object> bases;
};

// A real dataclass, with `extra` (methods, properties, class attributes) merged into its body.
nb::object make_dataclass(const char* name, nb::handle module, const std::vector<Field>& fields,
                          const DataclassOptions& options = {}, nb::dict extra = nb::dict(),
                          bool publish = true);

// A string enumeration (enum.StrEnum); with no explicit values each member's value is its name.
nb::object make_str_enum_with_values(const char* name, nb::handle module,
                                     const std::vector<std::pair<std::string, std::string>>& members,
                                     bool publish = true);
nb::object make_str_enum(const char* name, nb::handle module, const std::vector<std::string>& names,
                         bool publish = true);

// Registers the runtime's function type; called once from module initialisation.
void init_classes();

}  // namespace tolva::rt
