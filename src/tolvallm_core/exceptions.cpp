// tolvallm_core.exceptions: the error base of the maker's libraries, as far as the kit relies on
// it. An error has a message (its class's default message when none is given), a debug-
// information mapping (empty when none is given), the class attributes `code` and
// `default_message`, and a text form that is its message alone, also for classes that mix in
// KeyError. Classes accept the class keyword `abstract`, recorded as `_abstract`.
#include "runtime/runtime.hpp"

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolvallm_core_exceptions {

// Set once the class exists; the methods below call super() on it.
rt::Pinned base_error_class;

nb::object super_of(nb::handle instance_or_class) {
    return nb::borrow(reinterpret_cast<PyObject*>(&PySuper_Type))(base_error_class.get(), instance_or_class);
}

void init_subclass(nb::object cls, nb::kwargs kwargs) {
    bool abstract = false;
    if (kwargs.contains("abstract")) {
        abstract = nb::cast<bool>(nb::bool_(kwargs["abstract"]));
        nb::del(kwargs["abstract"]);
    }
    // Other keywords go on up the chain, which refuses the ones nobody knows.
    super_of(cls).attr("__init_subclass__")(**kwargs);
    cls.attr("_abstract") = abstract;
}

void init_error(nb::object self, nb::object message, nb::object debug_info) {
    nb::object resolved = message.is_none() ? nb::getattr(self, "default_message", nb::none()) : message;
    // Through super() so that ImportError, KeyError and the like get their own initialisation.
    if (resolved.is_none()) {
        super_of(self).attr("__init__")();
    } else {
        super_of(self).attr("__init__")(resolved);
    }
    self.attr("message") = resolved;
    self.attr("debug_info") = debug_info.is_none() ? nb::object(nb::dict()) : debug_info;
}

nb::object error_text(nb::object self) {
    nb::object message = nb::getattr(self, "message", nb::handle());
    if (!message.is_valid()) {
        // Built without running our initialiser: fall back to the standard text.
        return nb::handle(PyExc_BaseException).attr("__str__")(self);
    }
    if (message.is_none()) return nb::str("");
    return nb::str(message);
}

void init(nb::module_ m) {
    // dict[str, str]: the kit builds debug information as text keys to text values.
    nb::handle str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    nb::object args = nb::make_tuple(str_type, str_type);
    PyObject* alias = Py_GenericAlias(reinterpret_cast<PyObject*>(&PyDict_Type), args.ptr());
    if (!alias) throw nb::python_error();
    m.attr("DebugInfo") = nb::steal(alias);

    rt::ClassBuilder b("BaseError", m);
    b.base(PyExc_Exception);
    b.doc("Base of the errors of the maker's libraries: a message, debug information and a stable code.");
    b.attr("code", nb::none());
    b.attr("default_message", nb::none());
    b.attr("_abstract", nb::bool_(false));
    b.def_class("__init_subclass__", &init_subclass, nb::arg("cls"), nb::arg("kwargs"));
    b.def("__init__", &init_error, nb::arg("self"), nb::arg("message").none() = nb::none(), nb::kw_only(),
          nb::arg("debug_info").none() = nb::none());
    b.def("__str__", &error_text, nb::arg("self"));
    nb::object cls = b.build();
    base_error_class = cls;
}

}  // namespace tolvallm_core_exceptions

TOLVA_SUBMODULE("exceptions", tolvallm_core_exceptions::init);
