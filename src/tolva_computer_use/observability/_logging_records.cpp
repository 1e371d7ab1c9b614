// tolva_computer_use.observability.logging: the records of the rest of the process.
//
// The client libraries the kit drives log through the standard library on their own (a server's
// error that echoes the key, a request's address with a password in it), beside the kit's lines
// and out of reach of its processors. Their records are masked as they are made: a record
// factory, put in front of the process's own once, masks every record that does not come from
// the kit's loggers with the kit's credentials, whatever thread makes it (an exporter's batch
// thread, an executor's worker), with the secret values of the context it is made in (the kit's
// calls run the libraries in their own context) and with those of the errors of its exception's
// chain. Every record of the process passes it, the application's own included, so a record that
// shows nothing is left as it was made and costs a scan of its message.
//
// Everything a record prints is masked: its message (or, when its arguments do not fit it, the message
// and arguments that logging's error report prints), the fields `extra=` adds after the factory, its
// exception's traceback (cut at the bound of what is checked) and its stack.
#include "tolva_computer_use/observability/_logging.hpp"
#include "tolva_computer_use/observability/logging.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::logging_detail {

namespace {

bool from_the_kit(nb::handle record) {
    nb::object name = rt::attr_or_none(record, "name");
    if (!PyUnicode_Check(name.ptr())) return false;
    std::string_view text = rt::utf8_view(name).view;
    return text.substr(0, kSdkLoggerName.size()) == kSdkLoggerName &&
           (text.size() == kSdkLoggerName.size() || text[kSdkLoggerName.size()] == '.');
}

// Whether any text that a rendered traceback of `exception` prints shows a secret of `mask`: the
// words of each exception its traceback prints (type, text, notes, a syntax error's line), and for
// each frame its file, function and source line. Rendering the traceback itself costs far more (it
// parses source to place its carets) and most records show nothing: it is rendered only when a
// piece shows something. Bounded like the chain walks of the kit: a thousand exceptions, ten
// thousand frames; a traceback with more is past the bound, and what lies beyond it unchecked.
enum class TracebackCheck { Clean, ShowsASecret, PastTheBound };

constexpr size_t kMostCheckedExceptions = 1000;
constexpr size_t kMostCheckedFrames = 10000;

TracebackCheck check_traceback(nb::handle exception, const SecretMask& mask) {
    nb::handle getline = rt::cached_import("linecache", "getline");
    auto shows = [&mask](nb::handle text) {
        if (!text.is_valid() || !PyUnicode_Check(text.ptr())) return false;
        return !mask_text(text, mask).is(text);
    };
    auto shows_attr = [&shows](nb::handle owner, const char* name) {
        return shows(rt::attr_or_none(owner, name));
    };
    std::vector<nb::object> pending{nb::borrow(exception)};
    std::vector<PyObject*> seen;
    size_t frames = 0;
    while (!pending.empty() && seen.size() < kMostCheckedExceptions) {
        nb::object current = std::move(pending.back());
        pending.pop_back();
        if (!PyExceptionInstance_Check(current.ptr())) continue;
        if (std::find(seen.begin(), seen.end(), current.ptr()) != seen.end()) continue;
        seen.push_back(current.ptr());
        nb::handle type = current.type();
        if (shows_attr(type, "__qualname__") || shows_attr(type, "__module__")) return TracebackCheck::ShowsASecret;
        nb::object text = nb::steal(PyObject_Str(current.ptr()));
        if (!text.is_valid()) PyErr_Clear();
        if (shows(text)) return TracebackCheck::ShowsASecret;
        if (nb::object notes = rt::attr_or_none(current, "__notes__"); PyList_Check(notes.ptr()) || PyTuple_Check(notes.ptr())) {
            for (nb::handle note : notes) {
                if (shows(note)) return TracebackCheck::ShowsASecret;
            }
        }
        if (rt::is_instance(current, PyExc_SyntaxError) && (shows_attr(current, "text") || shows_attr(current, "filename"))) {
            return TracebackCheck::ShowsASecret;
        }
        nb::object tb = rt::attr_or_none(current, "__traceback__");
        for (; !tb.is_none() && frames < kMostCheckedFrames; tb = rt::attr_or_none(tb, "tb_next"), ++frames) {
            nb::object code = rt::attr_or_none(rt::attr_or_none(tb, "tb_frame"), "f_code");
            nb::object file = rt::attr_or_none(code, "co_filename");
            if (shows(file) || shows_attr(code, "co_name")) return TracebackCheck::ShowsASecret;
            nb::object line = rt::attr_or_none(tb, "tb_lineno");
            if (PyUnicode_Check(file.ptr()) && PyLong_Check(line.ptr()) && shows(getline(file, line))) {
                return TracebackCheck::ShowsASecret;
            }
        }
        if (!tb.is_none()) return TracebackCheck::PastTheBound;
        nb::object cause = rt::attr_or_none(current, "__cause__");
        if (cause.is_none() && !rt::truthy(rt::attr_or_none(current, "__suppress_context__"))) {
            cause = rt::attr_or_none(current, "__context__");
        }
        if (!cause.is_none()) pending.push_back(cause);
        nb::object members = rt::attr_or_none(current, "exceptions");
        if (rt::is_instance(current, PyExc_BaseExceptionGroup) && PyTuple_Check(members.ptr())) {
            for (nb::handle member : nb::borrow<nb::tuple>(members)) pending.push_back(nb::borrow(member));
        }
    }
    // Only exceptions not looked at yet lie past the bound (a loop leaves a seen one behind).
    while (!pending.empty() && (!PyExceptionInstance_Check(pending.back().ptr()) ||
                                std::find(seen.begin(), seen.end(), pending.back().ptr()) != seen.end())) {
        pending.pop_back();
    }
    return pending.empty() ? TracebackCheck::Clean : TracebackCheck::PastTheBound;
}

// Whether the exception's tree (its chain and its groups' members) lies within what check_traceback
// looks at: printed whole, its traceback then costs no more than that check.
bool within_the_bound(nb::handle exception) {
    std::vector<nb::object> pending{nb::borrow(exception)};
    std::vector<PyObject*> seen;
    size_t frames = 0;
    while (!pending.empty()) {
        nb::object current = std::move(pending.back());
        pending.pop_back();
        if (!PyExceptionInstance_Check(current.ptr())) continue;
        if (std::find(seen.begin(), seen.end(), current.ptr()) != seen.end()) continue;
        if (seen.size() == kMostCheckedExceptions) return false;
        seen.push_back(current.ptr());
        nb::object tb = rt::attr_or_none(current, "__traceback__");
        for (; !tb.is_none(); tb = rt::attr_or_none(tb, "tb_next")) {
            if (++frames > kMostCheckedFrames) return false;
        }
        for (const char* link : {"__cause__", "__context__"}) pending.push_back(rt::attr_or_none(current, link));
        nb::object members = rt::attr_or_none(current, "exceptions");
        if (rt::is_instance(current, PyExc_BaseExceptionGroup) && PyTuple_Check(members.ptr())) {
            for (nb::handle member : nb::borrow<nb::tuple>(members)) pending.push_back(nb::borrow(member));
        }
    }
    return true;
}

// One exception as the traceback module prints it without its chain: its frames (at most `frames`
// of them; the count is lowered by those printed) and its line, notes included. An exception group's
// members are named by their count only.
std::string exception_alone(nb::handle exception, size_t& frames) {
    std::string out;
    nb::object tb = rt::attr_or_none(exception, "__traceback__");
    if (!tb.is_none() && frames > 0) {
        nb::object entries = rt::cached_import("traceback", "extract_tb")(tb, nb::arg("limit") = frames);
        frames -= std::min(frames, nb::len(entries));
        out.append("Traceback (most recent call last):\n");
        for (nb::handle line : entries.attr("format")()) out.append(rt::utf8(line));
    }
    nb::handle type = exception.type();
    std::string name = rt::utf8(nb::str(rt::attr_or_none(type, "__qualname__")));
    nb::object module = rt::attr_or_none(type, "__module__");
    if (PyUnicode_Check(module.ptr()) && !rt::equals(module, "builtins") && !rt::equals(module, "__main__")) {
        name = rt::utf8(module) + "." + name;
    }
    out.append(name);
    nb::str text = exception_text(exception);
    if (nb::len(text) > 0) out.append(": ").append(rt::utf8(text));
    out.append("\n");
    nb::object members = rt::attr_or_none(exception, "exceptions");
    if (rt::is_instance(exception, PyExc_BaseExceptionGroup) && PyTuple_Check(members.ptr())) {
        out.append("(its " + std::to_string(PyTuple_GET_SIZE(members.ptr())) + " sub-exceptions are not shown)\n");
    }
    nb::object notes = rt::attr_or_none(exception, "__notes__");
    if (PyList_Check(notes.ptr()) || PyTuple_Check(notes.ptr())) {
        for (nb::handle note : notes) {
            nb::object shown = nb::steal(PyObject_Str(note.ptr()));
            if (!shown.is_valid()) PyErr_Clear();
            out.append(shown.is_valid() ? rt::utf8(shown) : "<note str() failed>").append("\n");
        }
    }
    return out;
}

// The traceback of an exception whose tree goes past what is checked, cut to the bound: a line saying
// so, then the newest exceptions of its chain as the traceback module prints them (the members of a
// group named by their count). What lay past the bound was never looked at, so it is never shown.
nb::object cut_traceback(nb::handle exception) {
    std::vector<std::pair<nb::object, const char*>> chain;  // newest first, with the link to the next
    std::vector<PyObject*> seen;
    nb::object current = nb::borrow(exception);
    while (PyExceptionInstance_Check(current.ptr()) && chain.size() < kMostCheckedExceptions &&
           std::find(seen.begin(), seen.end(), current.ptr()) == seen.end()) {
        seen.push_back(current.ptr());
        nb::object next = rt::attr_or_none(current, "__cause__");
        const char* link = "The above exception was the direct cause of the following exception:";
        if (next.is_none() && !rt::truthy(rt::attr_or_none(current, "__suppress_context__"))) {
            next = rt::attr_or_none(current, "__context__");
            link = "During handling of the above exception, another exception occurred:";
        }
        chain.emplace_back(current, link);
        current = next;
    }
    std::string out = "[The exceptions go on past what is shown here (the newest " + std::to_string(chain.size()) +
                      " of the chain, at most " + std::to_string(kMostCheckedExceptions) + " exceptions and " +
                      std::to_string(kMostCheckedFrames) + " frames); the rest is left out.]\n\n";
    // The frames go to the newest exceptions first: those say where the failure ended.
    size_t frames = kMostCheckedFrames;
    std::vector<std::string> shown;
    for (const auto& [error, link] : chain) shown.push_back(exception_alone(error, frames));
    for (size_t i = chain.size(); i-- > 0;) {
        out.append(shown[i]);
        if (i > 0) out.append("\n").append(chain[i - 1].second).append("\n\n");
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return rt::str_of(out);
}

}  // namespace

// ---- the fields added to a record after it was made ---------------------------------------------

nb::object masked_field(nb::handle value, const SecretMaskPtr& mask) {
    nb::object masked = mask_output_with(value, mask);
    PyObject* p = value.ptr();
    if (!masked.is(value) || PyUnicode_Check(p) || p == Py_None || PyBool_Check(p) || PyLong_Check(p) ||
        PyFloat_Check(p) || PyDict_Check(p) || PyList_Check(p) || PyTuple_Check(p)) {
        return masked;
    }
    // A str() that fails fails the formatter too, which reports it without the value.
    nb::object text = nb::steal(PyObject_Str(p));
    if (!text.is_valid()) {
        PyErr_Clear();
        return masked;
    }
    nb::object shown = mask_text(text, *mask);
    return shown.is(text) ? masked : shown;
}

namespace {

// The class of a record's attribute dict whose items, once set through the dict, are masked. The
// record factory runs before the fields of `extra=` exist: Logger.makeRecord writes them straight
// into the record's __dict__ after the factory returned it, and a "%(api_key)s" in a formatter prints
// them. So the factory gives a record made with such fields a __dict__ of this class. Attribute
// assignment bypasses it, and pickling writes a plain dict: the class never has to be importable
// where a record is unpickled.
rt::Pinned masked_fields_class;

void set_masked_field(nb::object self, nb::object key, nb::object value) {
    PyObject* exc_info = PyDict_GetItemWithError(self.ptr(), nb::str("exc_info").ptr());  // borrowed
    if (!exc_info && PyErr_Occurred()) throw nb::python_error();
    nb::object exception = logged_exception(exc_info ? nb::handle(exc_info) : nb::handle());
    if (!PyExceptionInstance_Check(exception.ptr())) exception = nb::none();
    nb::object shown = masked_field(value, output_mask(exception));
    if (PyDict_SetItem(self.ptr(), key.ptr(), shown.ptr()) < 0) throw nb::python_error();
}

void build_masked_fields_class(nb::module_ m) {
    rt::ClassBuilder fields("_MaskedRecordFields", m);
    fields.base(nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type)));
    fields.doc("A log record's attribute dict: a field set through it is masked as the record's message is.");
    fields.def("__setitem__", "self, key, value", &set_masked_field);
    fields.def("__reduce__", "self", [](nb::object self) {
        nb::object plain = nb::steal(PyDict_Copy(self.ptr()));
        if (!plain.is_valid()) throw nb::python_error();
        return nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type)), nb::make_tuple(plain));
    });
    masked_fields_class = fields.build(false);
}

// Whether the record being made may get fields after this factory: Logger.makeRecord, the caller of
// the factory, holds them in its parameter `extra`, None without them (most records). Any other caller
// (a subclass's own makeRecord among them) may: its records get the masking dict (see above).
bool takes_extra_fields() {
    // Looked at for every record: the code and the name are compared by identity.
    static rt::Pinned make_record_code;
    static rt::Pinned extra_name;
    if (!make_record_code) {
        make_record_code = logging_fn("Logger").attr("makeRecord").attr("__code__");
        extra_name = nb::steal(PyUnicode_InternFromString("extra"));
    }
    PyFrameObject* caller = PyEval_GetFrame();  // borrowed; the factory itself runs no Python frame
    if (!caller) return true;
    PyCodeObject* code = PyFrame_GetCode(caller);
    bool from_make_record = reinterpret_cast<PyObject*>(code) == make_record_code.get().ptr();
    Py_DECREF(code);
    if (!from_make_record) return true;
    nb::object extra = nb::steal(PyFrame_GetVar(caller, extra_name.get().ptr()));
    if (!extra.is_valid()) {
        PyErr_Clear();
        return true;
    }
    return !extra.is_none();
}

// `record`'s text fields masked in place: its message (rendered with its arguments), the raw
// exceptions of its exception's chain and that exception's rendered text, and its stack text.
// A record with nothing to mask is left exactly as it was made.
void mask_record(nb::handle record) {
    if (from_the_kit(record)) return;  // the kit's processors masked its lines already
    nb::object exc_info = rt::attr_or_none(record, "exc_info");
    nb::object exception = logged_exception(exc_info);
    if (!PyExceptionInstance_Check(exception.ptr())) exception = nb::none();
    SecretMaskPtr mask = output_mask(exception);
    if (mask->empty()) return;
    auto set = [&record](const char* field, nb::handle value) {
        if (PyObject_SetAttrString(record.ptr(), field, value.ptr()) < 0) PyErr_Clear();
    };
    if (takes_extra_fields()) {
        // The fields of `extra=` come after this factory: they are masked as they are set.
        nb::object fields = rt::attr_or_none(record, "__dict__");
        if (PyDict_CheckExact(fields.ptr())) set("__dict__", masked_fields_class.get()(fields));
    }
    // A message that cannot be rendered (arguments that do not fit it) is left for the handler to
    // report, as logging does; the report prints the message and its arguments as they are, so
    // those are masked.
    nb::object message = nb::steal(PyObject_CallMethod(record.ptr(), "getMessage", nullptr));
    if (!message.is_valid()) {
        PyErr_Clear();
        for (const char* field : {"msg", "args"}) {
            nb::object value = rt::attr_or_none(record, field);
            nb::object masked = mask_output_with(value, mask);
            if (!masked.is(value) && !rt::equals(masked, value)) set(field, masked);
        }
    } else if (PyUnicode_Check(message.ptr())) {
        nb::object masked = mask_text(message, *mask);
        if (!masked.is(message)) {
            set("msg", masked);
            set("args", nb::none());
        }
    }
    if (!exception.is_none()) {
        // The library logs a failure it is still handling (it raises it next, or converts it): the
        // exceptions' own words are masked, the requests and answers they hold are left to it.
        mask_failure_chain(exception, 0);
        // What a handler's formatter prints for it, masked: the chain's own words are masked now,
        // and what no masking in place reaches (a text made from other fields, a note, a source line)
        // is masked here.
        if (PyTuple_Check(exc_info.ptr()) && rt::attr_or_none(record, "exc_text").is_none()) {
            // A chain past the bound is printed cut, whether or not its checked part shows a secret:
            // the formatter would print the rest unchecked.
            TracebackCheck check = check_traceback(exception, *mask);
            nb::object text;
            if (check == TracebackCheck::ShowsASecret && !within_the_bound(exception)) {
                check = TracebackCheck::PastTheBound;
            }
            if (check == TracebackCheck::ShowsASecret) {
                nb::object lines = rt::cached_import("traceback", "format_exception")(exception);
                text = nb::str("").attr("join")(lines).attr("removesuffix")("\n");
            } else if (check == TracebackCheck::PastTheBound) {
                text = cut_traceback(exception);
            }
            if (text.is_valid()) {
                nb::object masked = mask_text(text, *mask);
                if (!masked.is(text) || check == TracebackCheck::PastTheBound) set("exc_text", masked);
            }
        }
    }
    nb::object stack = rt::attr_or_none(record, "stack_info");
    if (PyUnicode_Check(stack.ptr())) {
        nb::object masked = mask_text(stack, *mask);
        if (!masked.is(stack)) set("stack_info", masked);
    }
}

// The record factory in force when the kit's was put in front of it.
rt::Pinned previous_record_factory;

nb::object make_record(nb::tuple args, nb::dict kwargs) {
    nb::object record = previous_record_factory.get()(*args, **kwargs);
    mask_record(record);
    return record;
}

}  // namespace

void install_record_masking(nb::module_ m) {
    install_output_masking(m);
    if (previous_record_factory) return;
    build_masked_fields_class(m);
    previous_record_factory = logging_fn("getLogRecordFactory")();
    nb::object factory = rt::function(
        &make_record, {"_make_record", "_make_record", kModuleName}, rt::Sig("*args, **kwargs"),
        rt::doc("The process's log record, its texts masked with the secret values of the context it is made in "
                "(the kit's own records excepted: its processors mask them)."));
    logging_fn("setLogRecordFactory")(factory);
}

}  // namespace tolva::cu::logging_detail
