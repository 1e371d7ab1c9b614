// tolva_computer_use.artifact.base: the contract of the stores that keep a session's step
// screenshots, retrieved files, recording and agent trajectory, and the checks the kit's two
// stores share (artifact/base.hpp).
//
// `BaseArtifact` is an abstract class (ABCMeta), so stores written in Python subclass it or
// register with it as they would with any abstract class; the kit itself checks no type and
// calls the seven members by name. The three history operations have defaults that raise the
// standard not-implemented error when awaited, naming the store's own class: a caller tells a
// store without trajectories by that error's class.
#include "tolva_computer_use/artifact/base.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/errors.hpp"

#include <string>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::artifact {

namespace {

// The longest name most file systems store in one directory entry.
constexpr size_t kMaxNameBytes = 255;
// Counted in characters, which is the same as bytes in the stored name, because
// recording_extension also insists on ASCII.
constexpr size_t kMaxExtension = 16;

// A Python str can hold lone surrogates, for example from undecodable file name bytes, and these
// have no valid UTF-8 form. sandbox_path_segments therefore looks for them before it converts a
// path.
bool is_surrogate(Py_UCS4 c) noexcept { return c >= 0xd800 && c <= 0xdfff; }

// A value of the wrong type is a TypeError, not an ArtifactConfigError. Call this before any
// PyUnicode_GET_LENGTH or PyUnicode_KIND, since those macros need a real str object.
void require_str(nb::handle value, const char* name) {
    if (!PyUnicode_Check(value.ptr())) {
        rt::raise(PyExc_TypeError, std::string(name) + " must be a str, not " + rt::type_name_of(value));
    }
}

}  // namespace

// Callers rely on this never returning: they put no return after it, and session_segment, for one,
// would go on to hand out the id it had just rejected.
void refuse(const std::string& message, std::string_view operation, std::string_view error_type,
            const std::string& detail) {
    nb::handle cls = err::ArtifactConfigError;
    nb::dict info = failure_debug_info(cls, operation, error_type, rt::str_of(detail));
    // The message may quote the caller's own values, such as a path or session id, so it goes
    // through mask_output before it becomes the exception's text.
    nb::object error = cls(mask_output(rt::str_of(message)), nb::arg("debug_info") = info);
    rt::raise_instance(error);
}

// Works on UTF-8 bytes, so the length limit counts bytes rather than characters: 128 two-byte
// characters make 256 bytes and are refused.
bool is_session_segment(std::string_view t) noexcept {
    if (t.empty() || t == "." || t == ".." || t.size() > kMaxNameBytes) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        auto c = static_cast<unsigned char>(t[i]);
        // Bytes of a multi-byte UTF-8 character are all 0x80 or above, so these comparisons can
        // only match real ASCII characters.
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
        // U+0080..U+009F (C1 controls) are C2 80..C2 9F; lone surrogates are ED A0..ED BF.
        if (c == 0xc2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) <= 0x9f) return false;
        // The second byte decides: U+D7FF is ED 9F BF and stays allowed, while U+D800 would be ED
        // A0 80 and is refused. The bound on i + 1 keeps a view that ends in a lead byte from
        // being read past its end.
        if (c == 0xed && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) >= 0xa0) return false;
    }
    return true;
}

// Returns the id unchanged or raises. Nothing is replaced or trimmed, so two different ids cannot
// end up as the same segment.
std::string session_segment(nb::handle session_id, std::string_view operation) {
    require_str(session_id, "session_id");
    std::string text = rt::utf8(session_id);
    if (!is_session_segment(text)) {
        std::string r = quoted(session_id);
        refuse(
            "session_id must be one name: not empty, not '.' or '..', at most 255 bytes, without '/', '\\', "
            "control characters or undecodable bytes; got " +
                r + ". Pass the session id the kit assigned.",
            operation, "invalid_session_id", "session id " + r);
    }
    return text;
}

// Recognises the refusal by the error_type in its debug_info, not by its wording, so messages may
// change freely but the "foreign_history_uri" string must stay the same wherever it is raised.
bool is_foreign_history_refusal(nb::handle exc) {
    if (!rt::is_instance(exc, err::ArtifactConfigError)) return false;
    nb::object info = rt::attr_or_none(exc, "debug_info");
    // The dict check must come first, because nb::borrow does not verify the type and debug_info
    // may be None. A missing key makes get return None, which simply compares unequal.
    return PyDict_Check(info.ptr()) &&
           rt::equals(nb::borrow<nb::dict>(info).attr("get")("error_type"), "foreign_history_uri");
}

// None selects the default limit; it does not mean unlimited. A value that does not fit size_t,
// such as a negative number, makes the cast throw.
size_t history_load_limit(nb::handle config) {
    nb::object limit = config.attr("trajectory_max_bytes");
    if (limit.is_none()) return kDefaultHistoryLoadLimit;
    return nb::cast<size_t>(limit);
}

void refuse_history_too_large(size_t limit, std::string_view operation) {
    refuse("The trajectory history is larger than the " + std::to_string(limit) +
               " bytes a resume may load (trajectory_max_bytes). Raise trajectory_max_bytes, or start the task "
               "without resume_from.",
           operation, "history_too_large", "history larger than " + std::to_string(limit) + " bytes");
}

// Gives the decimal digits padded to at least four: 7 becomes "0007" and 12345 stays "12345".
// Names therefore sort as text in numeric order only up to 9999.
std::string sequence_digits(nb::handle seq, std::string_view operation) {
    // bool is a subclass of int in Python, so without the second test True would be taken as 1.
    bool ok = PyLong_Check(seq.ptr()) && !PyBool_Check(seq.ptr());
    if (ok) {
        int overflow = 0;
        // An int too large for long long sets overflow to 1 or -1 by its sign and raises nothing.
        // So 2**70 is accepted, and -2**70 is refused like any negative number.
        long long v = PyLong_AsLongLongAndOverflow(seq.ptr(), &overflow);
        // -1 is both a possible value and the error marker; only a pending Python exception tells
        // them apart. A genuine -1 goes on and fails the v >= 0 test.
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        ok = overflow > 0 || (overflow == 0 && v >= 0);
    }
    if (!ok) {
        std::string r = rt::safe_repr(seq);
        refuse("seq must be a whole number from 0, got " + r + ". Number a session's screenshots from 0.", operation,
               "invalid_sequence", "sequence " + r);
    }
    // Converted from the Python int rather than from v, which does not hold the value when it
    // overflowed.
    std::string digits = rt::utf8(nb::str(seq));
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    // Keeps 16 of the 255 bytes free for the rest of the file name: 239 digits pass and 240 are
    // refused.
    if (digits.size() > kMaxNameBytes - 16) {
        refuse("seq is too large to name a file. Number a session's screenshots from 0.", operation, "invalid_sequence",
               "sequence of " + std::to_string(digits.size()) + " digits");
    }
    return digits;
}

// The letters' case is kept, so "GIF" is returned as "GIF". A leading dot, as in ".webm", is
// refused rather than stripped.
std::string recording_extension(nb::handle ext, std::string_view operation) {
    require_str(ext, "ext");
    PyObject* s = ext.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    bool ok = n > 0 && static_cast<size_t>(n) <= kMaxExtension && PyUnicode_IS_ASCII(s);
    for (Py_ssize_t i = 0; ok && i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(s, i);
        ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    if (!ok) {
        std::string r = quoted(ext);
        refuse("ext must be 1 to 16 ASCII letters and digits without a dot, such as 'webm' or 'gif', got " + r +
                   ". Pass the recording's format.",
               operation, "invalid_extension", "extension " + r);
    }
    return rt::utf8(ext);
}

// Splits an absolute path into its names: "/home/u/a.txt" gives "home", "u", "a.txt". It never
// normalises, only accepts or raises. Unlike session ids, names here may contain backslashes and
// control characters other than NUL.
std::vector<std::string> sandbox_path_segments(nb::handle path, std::string_view operation) {
    require_str(path, "path");
    PyObject* s = path.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == 0 || is_surrogate(c)) {
            std::string r = quoted(path);
            refuse("The sandbox path " + r +
                       " holds a NUL character or undecodable bytes, which no stored name can carry. Pass the "
                       "file's path as the sandbox reports it.",
                   operation, "invalid_path", "path " + r);
        }
    }
    std::string text = rt::utf8(path);
    // The empty string is refused here too, as a relative path.
    if (text.empty() || text[0] != '/') {
        // What a relative path names depends on the sandbox's working directory: stored by its
        // text, it would share a name with the absolute path of another file.
        std::string r = quoted(path);
        refuse("The sandbox path " + r +
                   " is not absolute: which file it names depends on the sandbox's working directory. Retrieve "
                   "the file by its absolute path, the one that begins with '/'.",
               operation, "relative_path", "path " + r);
    }
    // Only a path written plainly is stored: every other spelling ("//a/./b", "/a/b/", "/x/../a/b")
    // would share its name with the plain one or, through "..", with another file altogether (the
    // sandbox resolves ".." after symbolic links, which the name cannot know).
    std::vector<std::string> kept;
    bool plain = true, climbs = false;
    // Starts after the leading '/', and the <= matters: for "/a/", pos reaches 3, the text's size,
    // and one more round finds the empty name after the last slash. With < the trailing slash
    // would go unnoticed. "/a" ends with pos at 3, past its size of 2, so it gets no extra round.
    for (size_t pos = 1; pos <= text.size();) {
        size_t slash = text.find('/', pos);
        if (slash == std::string::npos) slash = text.size();
        std::string segment = text.substr(pos, slash - pos);
        pos = slash + 1;
        if (segment.empty() || segment == ".") {
            plain = false;
            // The scan goes on after a flaw, so that kept holds all the names needed for the hint
            // below.
            continue;
        }
        if (segment == "..") {
            plain = false;
            climbs = true;
            continue;
        }
        if (segment.size() > kMaxNameBytes) {
            std::string r = quoted(path);
            refuse("The sandbox path " + r +
                       " has a name longer than 255 bytes, which no file system stores. "
                       "Retrieve the file under a shorter name.",
                   operation, "invalid_path", "path " + r);
        }
        kept.push_back(std::move(segment));
    }
    if (!plain || kept.empty()) {
        std::string r = quoted(path);
        std::string hint;
        // "//a/./b" leaves "a" and "b", so the hint is "/a/b". With ".." no hint is given:
        // "/x/../a/b" would leave "/x/a/b", which names a different file.
        if (!climbs && !kept.empty()) {
            std::string plain_form;
            for (const std::string& k : kept) plain_form += "/" + k;
            hint = " (here " + quoted(rt::str_of(plain_form)) + ")";
        }
        refuse("The sandbox path " + r +
                   " is not written plainly: an empty, '.' or '..' name, or a '/' at its end, would let it share "
                   "its stored name with another path. Retrieve the file by its plain absolute path" +
                   hint + ".",
               operation, "ambiguous_path", "path " + r);
    }
    return kept;
}

// Returns the reason as a clause for the caller's own message, or an empty string when the name is
// acceptable.
std::string bucket_name_problem(std::string_view b) {
    // Must stay first: front() and back() below are undefined on an empty view.
    if (b.size() < 3 || b.size() > 63) {
        return "it has " + std::to_string(b.size()) + " characters; a bucket name has 3 to 63";
    }
    for (char c : b) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!ok) return "it may hold only lower-case letters, digits, '.' and '-'";
    }
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(b.front()) || !alnum(b.back())) return "it must begin and end with a letter or a digit";
    // Both ends are already known to be letters or digits, so these three pairs cover every bad
    // neighbour of a '.'. Repeated hyphens, as in "a--b", remain allowed.
    if (b.find("..") != std::string_view::npos || b.find(".-") != std::string_view::npos ||
        b.find("-.") != std::string_view::npos) {
        return "a '.' may stand only between letters or digits";
    }
    int dots = 0;
    bool numeric = true;
    for (char c : b) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') numeric = false;
    }
    // No two dots are adjacent by now, so digits with three dots are exactly four numbers. Their
    // ranges are not checked; "1.2.3" has two dots and passes.
    if (numeric && dots == 3) return "it must not be written as an IP address";
    return {};
}

// Call this before writing anything: the refusal of an empty payload tells the user that the
// earlier artifact is still in place.
size_t payload_size(nb::handle data, bool allow_empty, std::string_view what, std::string_view operation) {
    if (PyUnicode_Check(data.ptr()) || !PyObject_CheckBuffer(data.ptr())) {
        rt::raise(PyExc_TypeError, "data must be bytes, not " + rt::type_name_of(data));
    }
    size_t size = rt::Buffer(data).bytes().size();
    if (size == 0 && !allow_empty) {
        std::string w(what);
        refuse("The " + w + " is empty: nothing was stored, and an earlier " + w +
                   " in its place is kept. Pass the artifact's bytes.",
               operation, "empty_payload", "empty " + w);
    }
    return size;
}

namespace {

// Awaited, never when merely called: a caller that probes for history support by awaiting gets
// the standard not-implemented error, naming the store's own class.
rt::Task<nb::object> unsupported(nb::object self, const char* operation) {
    // self is taken by value, so the coroutine holds its own reference until it is awaited. Its
    // type is the subclass, whose name the error then shows.
    std::string name = rt::utf8(self.type().attr("__name__"));
    rt::raise(PyExc_NotImplementedError, name + " does not support " + operation + "()");
    // Never reached, but it is what makes this function a coroutine. Without a co_return the raise
    // would happen at the call instead of at the await.
    co_return nb::none();
}

void init(nb::module_ m) {
    rt::import_submodule("errors");
    rt::import_submodule("_error_translation");
    m.attr("__doc__") = "The abstract artifact store: screenshots, files, recordings and agent trajectories.";

    rt::ClassBuilder b("BaseArtifact", m);
    // With ABCMeta, a subclass that leaves out one of the three abstract saves cannot be
    // instantiated.
    b.metaclass(rt::cached_import("abc", "ABCMeta"));
    b.doc(
        "Where a session keeps its step screenshots, retrieved files, recording and agent trajectory.\n\n"
        "Subclasses provide the three saves; a store that keeps trajectories also sets `supports_history` and "
        "provides `save_history`, `load_history` and `delete_history`.");
    // Nothing here ties this flag to the history methods: a subclass has to set it and override
    // them together.
    b.attr("supports_history", nb::bool_(false));
    b.def_abstract("save_screenshot", "self, session_id, seq, data", rt::Async,
                   "Store the PNG bytes of screenshot `seq` of the session; return its URI.");
    b.def_abstract("save_file", "self, session_id, path, data", rt::Async,
                   "Store the bytes of the sandbox file at `path` for the session; return its URI.");
    b.def_abstract("save_recording", "self, session_id, data, ext", rt::Async,
                   "Store the session's recording with the extension `ext` (no dot); return its URI.");
    // The history methods are concrete, not abstract, so a store that provides only the saves can
    // still be instantiated.
    b.def(
        "save_history", "self, session_id, data",
        [](nb::object self, nb::object, nb::object) { return unsupported(self, "save_history"); },
        rt::doc("Store the agent trajectory (UTF-8 JSON) of the session; return its stable history URI."));
    b.def(
        "load_history", "self, uri", [](nb::object self, nb::object) { return unsupported(self, "load_history"); },
        rt::doc("The bytes of the trajectory that `uri` names."));
    b.def(
        "delete_history", "self, uri", [](nb::object self, nb::object) { return unsupported(self, "delete_history"); },
        rt::doc("Remove the trajectory that `uri` names; one already gone counts as removed."));
    // ABCMeta collects the abstract names when the class is created, so declare every member
    // before this call.
    b.build();
}

}  // namespace

}  // namespace tolva::cu::artifact

TOLVA_SUBMODULE("artifact.base", tolva::cu::artifact::init);
