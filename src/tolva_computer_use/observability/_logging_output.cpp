// tolva_computer_use.observability.logging: what the process's handlers write.
//
// The record factory (_logging_records.cpp) masks a record as it is made, yet a record may be made
// without it (logging.makeLogRecord, as socket and queue listeners rebuild records; an unpickled
// LogRecord; a factory set after the kit's) or changed after it (a filter that edits the message, a
// dict argument given an item before a MemoryHandler flushes the record), and the names a record
// carries (its logger's, thread's, task's) are none of its message. So what a handler writes is
// masked where it writes it, whatever happened to the record before:
// - the text logging.Handler.format returns: what every stream, file, syslog and mail handler
//   writes, a MemoryHandler's target included;
// - the record a QueueHandler puts on its queue, which may go to another process;
// - the record a SocketHandler (and DatagramHandler) pickles;
// - the fields an HTTPHandler posts;
// - logging's own error report (Handler.handleError's "--- Logging error ---" on sys.stderr): the
//   exception that formatting the record raised may quote a secret (an argument whose __str__ fails
//   naming it), and its traceback is printed as it is.
// Each of those methods of the standard library is replaced once, for the process, by a function
// that calls it and masks what it gives; the replacement's `__wrapped__` is the method it replaced,
// and assigning that back removes the masking. A record that shows nothing costs one scan of the
// text written (the record factory's scan covered only its message).
#include "tolva_computer_use/observability/_logging.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"

#include <string>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::logging_detail {

namespace {

// The mask of what a record shows: the kit's credentials, the values active here and those of the
// errors of its exception's chain.
SecretMaskPtr record_output_mask(nb::handle record) {
    nb::object exception = logged_exception(rt::attr_or_none(record, "exc_info"));
    if (!PyExceptionInstance_Check(exception.ptr())) exception = nb::none();
    return output_mask(exception);
}

void set_field(nb::handle fields, nb::handle key, nb::handle value) {
    // Straight into the dict: the fields are masked here already.
    if (PyDict_SetItem(fields.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// Every field of `record` (a record of its own: a copy, or one made to be sent) masked in place: its
// message rendered with its arguments when that shows a secret, otherwise its message and arguments
// each, and every other field as a formatter prints it. The exception itself stays: what is sent
// drops it, leaving its masked text.
void mask_record_fields(nb::handle record, const SecretMaskPtr& mask) {
    nb::object fields = rt::attr_or_none(record, "__dict__");
    if (!PyDict_Check(fields.ptr())) return;
    bool rendered = false;
    nb::object message = nb::steal(PyObject_CallMethod(record.ptr(), "getMessage", nullptr));
    if (!message.is_valid()) {
        PyErr_Clear();
    } else if (PyUnicode_Check(message.ptr())) {
        nb::object masked = mask_text(message, *mask);
        if (!masked.is(message)) {
            set_field(fields, nb::str("msg"), masked);
            set_field(fields, nb::str("args"), nb::none());
            rendered = true;
        }
    }
    nb::object items = nb::steal(PyDict_Items(fields.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    for (nb::handle item : items) {
        nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
        nb::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (PyUnicode_Check(key.ptr())) {
            std::string_view name = rt::utf8_view(key).view;
            if (name == "exc_info" || (rendered && (name == "msg" || name == "args"))) continue;
        }
        nb::object masked = masked_field(value, mask);
        if (!masked.is(value)) set_field(fields, key, masked);
    }
}

nb::object copied_record(nb::handle record) { return rt::cached_import("copy", "copy")(record); }

// The standard library's method a replacement calls, and the replacement.
struct Replaced {
    rt::Pinned original;
    rt::Pinned replacement;
};
Replaced handler_format, queue_prepare, socket_pickle, http_fields, handler_error;

nb::object masked_format(nb::object self, nb::object record) {
    nb::object text = handler_format.original.get()(self, record);
    if (!PyUnicode_Check(text.ptr())) return text;
    return mask_text(text, *record_output_mask(record));
}

nb::object masked_prepare(nb::object self, nb::object record) {
    // The record it gives is a copy (the message formatted, the exception dropped): its fields are
    // masked with what the record shows, its exception's values included.
    SecretMaskPtr mask = record_output_mask(record);
    nb::object prepared = queue_prepare.original.get()(self, record);
    if (!mask->empty() && !prepared.is_none()) mask_record_fields(prepared, mask);
    return prepared;
}

nb::object masked_pickle(nb::object self, nb::object record) {
    SecretMaskPtr mask = record_output_mask(record);
    if (mask->empty()) return socket_pickle.original.get()(self, record);
    // As the method does, the exception's text first; then a copy of the record, masked, is pickled.
    if (rt::truthy(rt::attr_or_none(record, "exc_info"))) self.attr("format")(record);
    nb::object copy = copied_record(record);
    mask_record_fields(copy, mask);
    return socket_pickle.original.get()(self, copy);
}

nb::object masked_http_fields(nb::object self, nb::object record) {
    SecretMaskPtr mask = record_output_mask(record);
    if (mask->empty()) return http_fields.original.get()(self, record);
    nb::object copy = copied_record(record);
    mask_record_fields(copy, mask);
    return http_fields.original.get()(self, copy);
}

// The stream logging's error report writes to while it runs: what it is given is masked, then written
// to the stream it stands for (sys.stderr as the report began). Everything else is that stream's.
rt::Pinned masked_stream_class;

nb::object masked_stream_write(nb::object self, nb::object text) {
    nb::object stream = nb::steal(PyObject_GenericGetAttr(self.ptr(), nb::str("_stream").ptr()));
    nb::object error = nb::steal(PyObject_GenericGetAttr(self.ptr(), nb::str("_error").ptr()));
    if (!stream.is_valid() || !error.is_valid()) throw nb::python_error();
    return stream.attr("write")(PyUnicode_Check(text.ptr()) ? mask_output(text, error) : text);
}

nb::object masked_stream_attribute(nb::object self, nb::str name) {
    nb::object stream = nb::steal(PyObject_GenericGetAttr(self.ptr(), nb::str("_stream").ptr()));
    if (!stream.is_valid()) throw nb::python_error();
    return stream.attr(name);
}

void build_masked_stream_class(nb::module_ m) {
    if (masked_stream_class) return;
    rt::ClassBuilder stream("_MaskedErrorStream", m);
    stream.doc("sys.stderr while logging reports an error of its own: what is written to it is masked.");
    stream.def("write", "self, text", &masked_stream_write);
    stream.def("__getattr__", "self, name", &masked_stream_attribute);
    masked_stream_class = stream.build(false);
}

nb::object masked_handle_error(nb::object self, nb::object record) {
    nb::object sys = nb::module_::import_("sys");
    nb::object stream = sys.attr("stderr");
    if (stream.is_none()) return handler_error.original.get()(self, record);
    nb::object error = sys.attr("exception")();
    nb::object masked = masked_stream_class.get()();
    if (PyObject_GenericSetAttr(masked.ptr(), nb::str("_stream").ptr(), stream.ptr()) < 0 ||
        PyObject_GenericSetAttr(masked.ptr(), nb::str("_error").ptr(), error.ptr()) < 0) {
        throw nb::python_error();
    }
    sys.attr("stderr") = masked;
    // Another thread's writes meanwhile are masked as well; the stream goes back unless something
    // else replaced it since.
    auto restore = [&] {
        if (sys.attr("stderr").is(masked)) sys.attr("stderr") = stream;
    };
    nb::object result;
    try {
        result = handler_error.original.get()(self, record);
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return result;
}

template <class F>
void replace(Replaced& slot, nb::handle cls, const char* method, const char* qualname, F&& fn) {
    nb::object current = cls.attr(method);
    if (slot.replacement && current.is(slot.replacement.get())) return;
    slot.original = current;
    nb::object replacement = rt::function(std::forward<F>(fn), {method, qualname, kModuleName}, rt::Sig("self, record"),
                                          rt::doc("The standard library's method, what it gives masked."));
    replacement.attr("__wrapped__") = current;
    slot.replacement = replacement;
    cls.attr(method) = replacement;
}

}  // namespace

void install_output_masking(nb::module_ m) {
    build_masked_stream_class(m);
    nb::handle handler = logging_fn("Handler");
    nb::object handlers = nb::module_::import_("logging.handlers");
    replace(handler_format, handler, "format", "Handler.format", &masked_format);
    replace(queue_prepare, handlers.attr("QueueHandler"), "prepare", "QueueHandler.prepare", &masked_prepare);
    replace(socket_pickle, handlers.attr("SocketHandler"), "makePickle", "SocketHandler.makePickle", &masked_pickle);
    replace(http_fields, handlers.attr("HTTPHandler"), "mapLogRecord", "HTTPHandler.mapLogRecord",
            &masked_http_fields);
    replace(handler_error, handler, "handleError", "Handler.handleError", &masked_handle_error);
}

}  // namespace tolva::cu::logging_detail
