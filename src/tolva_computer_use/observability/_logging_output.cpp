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
// - the fields an HTTPHandler posts.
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
Replaced handler_format, queue_prepare, socket_pickle, http_fields;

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

void install_output_masking() {
    nb::handle handler = logging_fn("Handler");
    nb::object handlers = nb::module_::import_("logging.handlers");
    replace(handler_format, handler, "format", "Handler.format", &masked_format);
    replace(queue_prepare, handlers.attr("QueueHandler"), "prepare", "QueueHandler.prepare", &masked_prepare);
    replace(socket_pickle, handlers.attr("SocketHandler"), "makePickle", "SocketHandler.makePickle", &masked_pickle);
    replace(http_fields, handlers.attr("HTTPHandler"), "mapLogRecord", "HTTPHandler.mapLogRecord",
            &masked_http_fields);
}

}  // namespace tolva::cu::logging_detail
