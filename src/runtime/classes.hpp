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
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolva::rt {

// Whether a function declared without a C++ body is a coroutine function.
enum class FunctionKind { Sync, Async };
inline constexpr FunctionKind Sync = FunctionKind::Sync;
inline constexpr FunctionKind Async = FunctionKind::Async;

namespace detail {
template <class F>
struct fn_traits : fn_traits<decltype(&std::remove_cvref_t<F>::operator())> {};
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
    using ret = R;
    using args = std::tuple<A...>;
};
template <class R, class... A>
struct fn_traits<R(A...)> : fn_traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...)> : fn_traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...) const> : fn_traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...) noexcept> : fn_traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...) const noexcept> : fn_traits<R (*)(A...)> {};

template <class Tuple>
struct all_by_value;
template <class... A>
struct all_by_value<std::tuple<A...>> : std::bool_constant<((!std::is_reference_v<A> && !std::is_pointer_v<A> &&
                                                             !std::is_same_v<std::remove_cv_t<A>, nb::handle>) &&
                                                            ...)> {};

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
nb::object make_function(nb::object impl, const char* name, const char* qualname, const char* module, bool coroutine);

namespace detail {
const char* positional_name(size_t i) noexcept;

template <class P>
auto auto_arg(size_t i) {
    using T = std::remove_cvref_t<P>;
    if constexpr (std::is_same_v<T, nb::args>)
        return nb::arg("args");
    else if constexpr (std::is_same_v<T, nb::kwargs>)
        return nb::arg("kwargs");
    else
        return nb::arg(positional_name(i)).none();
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

// A parameter list written as in a def statement, parsed once when the function is defined:
//
//   "self, x, y, button='left', *, timeout=None"
//
// Names with the markers "/" and "*", "*args" and "**kwargs", and defaults that are literals (None,
// True, False, integers, floats, quoted strings). The C++ callable takes one parameter per name, in
// order; "*args" arrives as an nb::tuple and "**kwargs" as an nb::dict (never nb::args/nb::kwargs),
// and every parameter accepts None. Calls are bound the way Python binds them (keywords, defaults,
// and Python's own messages for a missing, repeated or unexpected argument), so `inspect.signature`,
// keyword calls and error texts read as for a function written in Python.
struct Sig {
    const char* text;
    explicit Sig(const char* t) noexcept : text(t) {}
};

// Options of a function defined with a signature, in any order after the callable.
struct Doc {
    const char* text;
};
// A decorator applied when the function is defined, as `@decorator` above a def would be. Several
// apply in the order written, the first one innermost.
struct Decorate {
    nb::object decorator;
};
inline Decorate decorate(nb::object decorator) { return Decorate{std::move(decorator)}; }
// A default that no literal spells (a class, a shared object): the signature writes the
// parameter without one, and this supplies it; inspect shows it as "...".
struct Default {
    const char* name;
    nb::object value;
};
inline Doc doc(const char* text) { return Doc{text}; }

namespace detail {
struct SignatureBinder;
struct SignatureBinderDelete {
    void operator()(SignatureBinder* b) const noexcept;
};
using BinderPtr = std::unique_ptr<SignatureBinder, SignatureBinderDelete>;
// Parses `sig`; raises TypeError when it cannot be parsed or does not name `arity` parameters.
// `arity` is the C++ callable's number of parameters (SIZE_MAX: not checked).
BinderPtr parse_signature(const char* sig, size_t arity, const char* qualname,
                          const std::vector<Default>& defaults = {});
// A function object whose calls are bound by `binder` and forwarded positionally to `impl`.
nb::object make_bound_function(nb::object impl, BinderPtr binder, const char* name, const char* qualname,
                               const char* module, bool coroutine, const char* doc);

template <class P>
constexpr bool is_varargs_type() {
    using T = std::remove_cvref_t<P>;
    return std::is_same_v<T, nb::args> || std::is_same_v<T, nb::kwargs>;
}
template <class Tuple>
struct no_varargs_types;
template <class... A>
struct no_varargs_types<std::tuple<A...>> : std::bool_constant<(!is_varargs_type<A>() && ...)> {};

template <class F, class... P, size_t... I>
nb::object positional_impl(F&& f, const char* name, std::tuple<P...>*, std::index_sequence<I...>) {
    // Unnamed parameters take no keywords: the binder has placed every argument already.
    return nb::cpp_function(std::forward<F>(f), nb::name(name), ((void)I, nb::arg().none())...);
}

struct Options {
    const char* doc = nullptr;
    std::vector<nb::object> decorators;
    std::vector<Default> defaults;
    void add(const Doc& d) { doc = d.text; }
    void add(Decorate d) { decorators.push_back(std::move(d.decorator)); }
    void add(Default d) { defaults.push_back(std::move(d)); }
};

nb::object apply_decorators(nb::object fn, const Options& options);
}  // namespace detail

// A C++ callable as a Python function bound by `sig` (see Sig), decorated as the options say.
template <class F, class... Opt>
nb::object function(F&& f, FunctionName where, Sig sig, Opt&&... opts) {
    detail::check_coroutine_signature<F>();
    using Args = typename detail::fn_traits<F>::args;
    static_assert(detail::no_varargs_types<Args>::value,
                  "with a signature, *args arrives as nb::tuple and **kwargs as nb::dict");
    constexpr size_t arity = std::tuple_size_v<Args>;
    const char* qualname = where.qualname ? where.qualname : where.name;
    detail::Options options;
    (options.add(std::forward<Opt>(opts)), ...);
    auto binder = detail::parse_signature(sig.text, arity, qualname, options.defaults);
    nb::object impl = detail::positional_impl(std::forward<F>(f), where.name, static_cast<Args*>(nullptr),
                                              std::make_index_sequence<arity>());
    nb::object fn = detail::make_bound_function(std::move(impl), std::move(binder), where.name, qualname, where.module,
                                                detail::returns_task<F>(), options.doc);
    return detail::apply_decorators(std::move(fn), options);
}

// A C++ callable as a Python function (see make_function). Coroutine functions are recognised
// by their Task return type. `extra` goes to nanobind: nb::arg annotations (with defaults) and
// a docstring. Without nb::arg annotations every parameter accepts None (nanobind refuses it
// by default) and is named by position.
template <class F, class... Extra>
    requires(!std::is_convertible_v<F, const char*>)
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
    requires(!std::is_convertible_v<F, const char*>)
void def(nb::handle module, const char* name, F&& f, const Extra&... extra) {
    std::string mod = nb::cast<std::string>(module.attr("__name__"));
    module.attr(name) = function(std::forward<F>(f), {name, name, mod.c_str()}, extra...);
}

// The same with a signature: rt::def(m, "split", "value, default='http'", &split, rt::doc("..."));
template <class F, class... Opt>
    requires(!std::is_convertible_v<F, const char*>)
void def(nb::handle module, const char* name, const char* sig, F&& f, Opt&&... opts) {
    std::string mod = nb::cast<std::string>(module.attr("__name__"));
    module.attr(name) = function(std::forward<F>(f), {name, name, mod.c_str()}, Sig(sig), std::forward<Opt>(opts)...);
}

struct Field;
struct DataclassOptions;

class ClassBuilder {
public:
    ClassBuilder(std::string name, nb::handle module);

    ClassBuilder& base(nb::handle b);
    ClassBuilder& metaclass(nb::handle m);
    ClassBuilder& keyword(const char* key, nb::handle value);
    ClassBuilder& doc(const char* text);
    ClassBuilder& attr(const char* name, nb::handle value);

    // Members declared with their Python signature (see Sig):
    //
    //   b.def("click", "self, x, y, button='left'", &click, rt::decorate(retry_desktop()));
    //   b.def_class("from_json", "cls, raw", &from_json);
    //   b.def_abstract("screenshot", "self", rt::Async);
    //
    // Instance method: f(nb::object self, ...).
    template <class F, class... Opt>
        requires(!std::is_convertible_v<F, const char*>)
    ClassBuilder& def(const char* name, const char* sig, F&& f, Opt&&... opts) {
        detail::check_method_signature<F>();
        std::string qn = qualify(name);
        return put(name, function(std::forward<F>(f), {name, qn.c_str(), module_name_.c_str()}, Sig(sig),
                                  std::forward<Opt>(opts)...));
    }
    // Class method: f(nb::object cls, ...).
    template <class F, class... Opt>
        requires(!std::is_convertible_v<F, const char*>)
    ClassBuilder& def_class(const char* name, const char* sig, F&& f, Opt&&... opts) {
        std::string qn = qualify(name);
        return put_wrapped(name,
                           function(std::forward<F>(f), {name, qn.c_str(), module_name_.c_str()}, Sig(sig),
                                    std::forward<Opt>(opts)...),
                           Wrap::Class);
    }
    // Static method.
    template <class F, class... Opt>
        requires(!std::is_convertible_v<F, const char*>)
    ClassBuilder& def_static(const char* name, const char* sig, F&& f, Opt&&... opts) {
        std::string qn = qualify(name);
        return put_wrapped(name,
                           function(std::forward<F>(f), {name, qn.c_str(), module_name_.c_str()}, Sig(sig),
                                    std::forward<Opt>(opts)...),
                           Wrap::Static);
    }
    // An abstract method without a C++ body (calling it raises NotImplementedError); `kind` says
    // whether it is a coroutine function.
    ClassBuilder& def_abstract(const char* name, const char* sig, FunctionKind kind, const char* doc = nullptr);
    // An abstract method with a default body that subclasses reach through super().
    template <class F, class... Opt>
        requires(!std::is_convertible_v<F, const char*> && !std::is_same_v<std::remove_cvref_t<F>, FunctionKind>)
    ClassBuilder& def_abstract(const char* name, const char* sig, F&& f, Opt&&... opts) {
        def(name, sig, std::forward<F>(f), std::forward<Opt>(opts)...);
        mark_abstract(name);
        return *this;
    }

    // Instance method: f(nb::object self, ...). `extra` as for function().
    template <class F, class... Extra>
        requires(!std::is_convertible_v<F, const char*>)
    ClassBuilder& def(const char* name, F&& f, const Extra&... extra) {
        detail::check_method_signature<F>();
        std::string qn = qualify(name);
        return put(name, function(std::forward<F>(f), {name, qn.c_str(), module_name_.c_str()}, extra...));
    }
    // Static method.
    template <class F, class... Extra>
        requires(!std::is_convertible_v<F, const char*>)
    ClassBuilder& def_static(const char* name, F&& f, const Extra&... extra) {
        std::string qn = qualify(name);
        return put_wrapped(name, function(std::forward<F>(f), {name, qn.c_str(), module_name_.c_str()}, extra...),
                           Wrap::Static);
    }
    // Class method: f(nb::object cls, ...).
    template <class F, class... Extra>
        requires(!std::is_convertible_v<F, const char*>)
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
    // An abstract read-only property whose getter is the default body (reached through super()):
    // a subclass that does not define the property cannot be instantiated.
    template <class G>
    ClassBuilder& def_abstract_property(const char* name, G&& getter, const char* doc = nullptr) {
        std::string qn = qualify(name);
        nb::object fget = function(std::forward<G>(getter), {name, qn.c_str(), module_name_.c_str()});
        // property derives its own __isabstractmethod__ from its getter's.
        fget.attr("__isabstractmethod__") = true;
        return put_property(name, std::move(fget), nb::none(), doc);
    }
    // An abstract method with no C++ body; `coroutine` marks it `async`.
    ClassBuilder& def_abstract(const char* name, bool coroutine = false, const char* doc = nullptr);
    // An abstract method that still has a default body callers reach through super().
    template <class F, class... Extra>
        requires(!std::is_convertible_v<F, const char*> && !std::is_same_v<std::remove_cvref_t<F>, bool>)
    ClassBuilder& def_abstract(const char* name, F&& f, const Extra&... extra) {
        def(name, std::forward<F>(f), extra...);
        mark_abstract(name);
        return *this;
    }

    // Creates the class and, unless `publish` is false, sets it on the module.
    nb::object build(bool publish = true);
    // Creates the class as a dataclass with these fields, the members defined so far in its body.
    // Bases, metaclass and keywords are not used: give dataclass bases in `options`.
    nb::object build_dataclass(const std::vector<Field>& fields, const DataclassOptions& options, bool publish = true);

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
    nb::object type{};                  // annotation; typing.Any when empty
    std::optional<nb::object> value{};  // default value
    nb::object factory{};               // default factory (a fresh value per instance)
    bool repr = true;
    bool compare = true;
    std::optional<bool> hash{};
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
                          const DataclassOptions& options = {}, nb::dict extra = nb::dict(), bool publish = true);

// A string enumeration (enum.StrEnum); with no explicit values each member's value is its name.
nb::object make_str_enum_with_values(const char* name, nb::handle module,
                                     const std::vector<std::pair<std::string, std::string>>& members,
                                     bool publish = true);
nb::object make_str_enum(const char* name, nb::handle module, const std::vector<std::string>& names,
                         bool publish = true);

// Registers the runtime's function type, named for `host` (the package of the extension);
// called once from module initialisation.
void init_classes(std::string_view host);

}  // namespace tolva::rt
