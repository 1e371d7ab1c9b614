// tolva_computer_use.observability.sentry: the hooks the kit hands to the Sentry client.
//
// `before_send` sees every error event just before it leaves the process: it drops the events
// that a wrapped provider SDK logged itself (the kit translates those failures and raises them
// again, so the application's own report is the one issue), groups events by the kit error's
// stable code and the code of its cause, turns the application's reference id into a tag and
// masks secret values and personal data in every field that can carry free text.
// `before_breadcrumb` masks the secret values active where a breadcrumb is recorded: a
// breadcrumb recorded inside a task run is sent later with some event, when that run's values
// are no longer active.
//
// Both hooks must never lose the event they were given because enriching or masking it failed:
// a second failure would hide the error being reported. Ordinary failures are therefore
// swallowed step by step; cancellation and interpreter exit still propagate.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/observability/logging.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::sentry {

// The event fields that can carry free text, in the order they are masked.
constexpr const char* kMaskedFields[] = {"exception", "logentry", "message", "breadcrumbs", "extra", "contexts"};
// Root logger names of the provider SDKs whose failures the kit translates and raises again.
constexpr std::string_view kProviderLoggers[] = {"opensandbox", "e2b", "e2b_desktop", "botocore", "aiobotocore"};
constexpr const char* kNoCause = "none";
constexpr const char* kModuleName = "tolva_computer_use.observability.sentry";

// ---- small helpers over Python objects ---------------------------------------------------------

// An ordinary failure belongs to the Exception family; anything else (cancellation, interrupts,
// interpreter exit) must reach the caller.
bool is_ordinary(const nb::python_error& e) noexcept { return !rt::is_cancellation(e); }

// mapping[key], or an invalid object when the key is missing.
nb::object entry(nb::handle mapping, const char* key) { return rt::item_or_invalid(mapping, key); }

bool filled(nb::handle value) { return value.is_valid() && !value.is_none() && rt::truthy(value); }

void set_entry(nb::handle mapping, const char* key, nb::handle value) {
    if (PyObject_SetItem(mapping.ptr(), nb::str(key).ptr(), value.ptr()) < 0) throw nb::python_error();
}

// mapping[key], set to a new dict first when missing.
nb::object entry_or_new_dict(nb::handle mapping, const char* key) {
    nb::object out = entry(mapping, key);
    if (!out.is_valid()) {
        out = nb::dict();
        set_entry(mapping, key, out);
    }
    return out;
}

// ---- the steps of before_send ------------------------------------------------------------------

bool is_provider_log(nb::handle event) {
    nb::object logger = entry(event, "logger");
    if (!logger.is_valid() || logger.is_none()) return false;
    rt::Utf8 text = rt::utf8_view(nb::str(logger));
    std::string_view name = text.view;
    std::string_view root = name.substr(0, name.find('.'));
    for (std::string_view provider : kProviderLoggers) {
        if (root == provider) return true;
    }
    return false;
}

// The exception of the hint's (type, exception, traceback) triple, or None.
nb::object captured_exception(nb::handle hint) {
    nb::object exc_info = entry(hint, "exc_info");
    if (!filled(exc_info)) return nb::none();
    return exc_info[1];
}

// The first kit error along the chain of `exc`: the explicit cause when set, else the context,
// one path only, each exception visited once.
nb::object first_sdk_error(nb::handle exc) {
    std::unordered_set<PyObject*> seen;
    nb::object cur = nb::borrow(exc);
    while (!cur.is_none() && seen.insert(cur.ptr()).second) {
        if (rt::is_instance(cur, error_class("TolvaComputerUseError"))) return cur;
        nb::object cause = rt::attr_or_none(cur, "__cause__");
        cur = cause.is_none() ? rt::attr_or_none(cur, "__context__") : cause;
    }
    return nb::none();
}

void tag_sdk_error(nb::handle event, nb::handle error) {
    if (error.is_none()) return;
    nb::object cause = rt::attr_or_none(error, "cause_code");
    nb::object cause_code = rt::truthy(cause) ? cause : nb::object(nb::str(kNoCause));
    nb::object code = error.attr("code");
    nb::list fingerprint;
    fingerprint.append(code);
    fingerprint.append(cause_code);
    set_entry(event, "fingerprint", fingerprint);
    nb::object tags = entry_or_new_dict(event, "tags");
    set_entry(tags, "error.code", code);
    set_entry(tags, "error.cause_code", cause_code);
    nb::object contexts = entry_or_new_dict(event, "contexts");
    // A copy: masking "contexts" must not touch the error's own mapping.
    nb::object debug_info = nb::borrow(reinterpret_cast<PyObject*>(&PyDict_Type))(error.attr("debug_info"));
    set_entry(contexts, "debug_info", debug_info);
}

// Writes the "reference_id" tag from the event's extra data; returns the tags mapping it was
// written to (invalid when none was written), so that the caller can mask the tag.
nb::object promote_reference_id(nb::handle event) {
    nb::object extra = entry(event, "extra");
    if (!filled(extra)) return {};
    nb::object ref = entry(extra, "reference_id");
    if (!filled(ref)) return {};
    nb::object tags = entry_or_new_dict(event, "tags");
    set_entry(tags, "reference_id", nb::str(ref));
    return tags;
}

// ---- the personal-data masker, obtained once per process --------------------------------------

// Filled on the first successful lookup and kept, "none" included (as None), until cleared. No
// lock: two first uses may both obtain a masker, they are equivalent, and the GIL makes the store
// itself atomic. A process-wide object, so it is pinned; clearing replaces it.
bool pii_cache_filled = false;
rt::Pinned pii_cache;

// The masker (invalid when there is none). When obtaining it fails, nothing is cached and the
// next event tries again.
nb::object cached_pii_masker() {
    if (!pii_cache_filled) {
        nb::object masker;
        try {
            masker = pii_masker();
        } catch (nb::python_error& e) {
            if (!is_ordinary(e)) throw;
            return {};
        }
        if (!pii_cache_filled) {
            pii_cache = masker;
            pii_cache_filled = true;
        }
    }
    return pii_cache.get().is_none() ? nb::object() : nb::borrow(pii_cache.get());
}

void clear_pii_cache() { pii_cache_filled = false; }

// ---- masking -----------------------------------------------------------------------------------

// The mask of one event: secret values first, then personal data. Composed once per event.
struct EventMask {
    SecretMaskPtr secrets;
    nb::object pii;  // invalid: no personal-data masker

    nb::object operator()(nb::handle text) const {
        nb::object out = mask_text(text, *secrets);
        if (!pii.is_valid()) return out;
        try {
            return pii(out);
        } catch (nb::python_error& e) {
            if (!is_ordinary(e)) throw;
            return out;  // the text keeps its secret-masked form
        }
    }
};

EventMask event_mask(SecretMaskPtr secrets) { return EventMask{std::move(secrets), cached_pii_masker()}; }

// The masked copy of a nested value: texts masked, dicts and lists (subclasses included) copied
// as plain ones, everything else returned as it is. Each container is copied once and every
// further reference to it takes the copy, so sharing and cycles survive; the walk keeps its own
// stack, so depth is unbounded.
template <class Mask>
nb::object mask_tree(nb::handle root, const Mask& mask) {
    struct Copy {
        nb::object source;  // held: the mask may run Python code, which must not free a source
        nb::object copy;
    };
    std::unordered_map<PyObject*, Copy> copies;
    std::vector<std::pair<nb::object, nb::object>> pending;  // (source, copy) still to fill

    auto convert = [&](nb::handle v) -> nb::object {
        if (PyUnicode_Check(v.ptr())) return mask(v);
        bool is_dict = PyDict_Check(v.ptr());
        if (!is_dict && !PyList_Check(v.ptr())) return nb::borrow(v);
        auto it = copies.find(v.ptr());
        if (it != copies.end()) return it->second.copy;
        nb::object copy = is_dict ? nb::object(nb::dict()) : nb::object(nb::list());
        copies.emplace(v.ptr(), Copy{nb::borrow(v), copy});
        pending.emplace_back(nb::borrow(v), copy);
        return copy;
    };

    nb::object result = convert(root);
    std::vector<std::pair<nb::object, nb::object>> items;
    std::vector<nb::object> elements;
    while (!pending.empty()) {
        auto [source, copy] = std::move(pending.back());
        pending.pop_back();
        if (PyDict_Check(source.ptr())) {
            // Taken whole before any mask runs: the mask may be Python code. A subclass may keep
            // an order of its own (an OrderedDict after move_to_end): a plain copy follows it,
            // where the storage under it would not.
            nb::object ordered = source;
            if (!PyDict_CheckExact(source.ptr())) {
                ordered = nb::steal(PyDict_Copy(source.ptr()));
                if (!ordered.is_valid()) throw nb::python_error();
            }
            items.clear();
            Py_ssize_t pos = 0;
            PyObject *k = nullptr, *v = nullptr;
            while (PyDict_Next(ordered.ptr(), &pos, &k, &v)) items.emplace_back(nb::borrow(k), nb::borrow(v));
            for (auto& [key, value] : items) {
                nb::object masked = convert(value);
                if (PyDict_SetItem(copy.ptr(), key.ptr(), masked.ptr()) < 0) throw nb::python_error();
            }
        } else {
            elements.clear();
            Py_ssize_t n = PyList_GET_SIZE(source.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) elements.push_back(nb::borrow(PyList_GET_ITEM(source.ptr(), i)));
            for (auto& value : elements) {
                nb::object masked = convert(value);
                if (PyList_Append(copy.ptr(), masked.ptr()) < 0) throw nb::python_error();
            }
        }
    }
    return result;
}

void mask_event(nb::handle event, const EventMask& mask) {
    for (const char* field : kMaskedFields) {
        nb::object value = entry(event, field);
        if (value.is_valid()) set_entry(event, field, mask_tree(value, mask));
    }
}

std::vector<std::string> values_of(nb::handle values) {
    std::vector<std::string> out;
    for (nb::handle v : values) {
        if (!PyUnicode_Check(v.ptr())) rt::raise(PyExc_TypeError, "a secret value must be a str");
        out.push_back(rt::utf8(v));
    }
    return out;
}

// ---- the hooks ---------------------------------------------------------------------------------

nb::object before_send(nb::object event, nb::object hint) {
    // Not guarded: a failure here reaches Sentry's client.
    if (is_provider_log(event)) return nb::none();

    nb::object captured = nb::none();
    nb::object reference_tags;
    try {
        captured = captured_exception(hint);
        tag_sdk_error(event, first_sdk_error(captured));
        reference_tags = promote_reference_id(event);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
    } catch (const std::exception&) {
    }

    try {
        EventMask mask = event_mask(secret_mask_for(captured));
        if (reference_tags.is_valid()) {
            // Application data made into a tag: tags are otherwise sent as written, so this one
            // is masked here like any other text that came from the event.
            set_entry(reference_tags, "reference_id", mask(entry(reference_tags, "reference_id")));
        }
        mask_event(event, mask);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
    } catch (const std::exception&) {
    }
    return event;
}

nb::object before_breadcrumb(nb::object crumb, nb::object /*hint*/) {
    try {
        SecretMaskPtr active = active_secret_mask();
        return mask_tree(crumb, [&](nb::handle text) { return mask_text(text, *active); });
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
    } catch (const std::exception&) {
    }
    return crumb;
}

void init(nb::module_ m) {
    rt::import_submodule("errors");

    nb::list masked;
    for (const char* f : kMaskedFields) masked.append(nb::str(f));
    m.attr("_MASKED_FIELDS") = nb::tuple(masked);
    nb::list providers;
    for (std::string_view p : kProviderLoggers) providers.append(rt::str_of(p));
    m.attr("_PROVIDER_LOGGERS") = nb::tuple(providers);

    rt::def(m, "before_send", "event, hint", &before_send,
            rt::doc("Sentry's before_send hook: drops provider SDK log events, groups and tags events by the kit "
                    "error's code and cause code, promotes the reference id and masks secrets and personal data."));
    rt::def(m, "before_breadcrumb", "crumb, hint", &before_breadcrumb,
            rt::doc("Sentry's before_breadcrumb hook: a copy of the breadcrumb with the active secret values "
                    "masked."));

    rt::def(m, "_is_provider_log", "event", &is_provider_log);
    rt::def(m, "_captured_exception", "hint", &captured_exception);
    rt::def(m, "_first_sdk_error", "exc", &first_sdk_error);
    rt::def(m, "_tag_sdk_error", "event, error", &tag_sdk_error);
    rt::def(m, "_promote_reference_id", "event", [](nb::object event) { promote_reference_id(event); });
    rt::def(m, "_mask_event", "event, values", [](nb::object event, nb::object values) {
        mask_event(event, event_mask(secret_mask_of(values_of(values))));
    });
    rt::def(m, "_text_masker", "values", [](nb::object values) -> nb::object {
        EventMask mask = event_mask(secret_mask_of(values_of(values)));
        return rt::function([mask = std::move(mask)](nb::object text) { return mask(text); },
                            {"mask", "_text_masker.<locals>.mask", kModuleName}, rt::Sig("text"));
    });
    rt::def(m, "_mask_tree", "value, mask", [](nb::object value, nb::object mask) {
        return mask_tree(value, [&](nb::handle text) { return mask(text); });
    });

    nb::object cached = rt::function(
        []() -> nb::object {
            nb::object masker = cached_pii_masker();
            return masker.is_valid() ? masker : nb::none();
        },
        {"_cached_pii_masker", "_cached_pii_masker", kModuleName}, rt::Sig(""));
    // As functools.lru_cache offers it: forget the cached masker (tests swap the library in and out).
    cached.attr("cache_clear") = rt::function(&clear_pii_cache, {"cache_clear", "_cached_pii_masker.cache_clear", kModuleName}, rt::Sig(""));
    m.attr("_cached_pii_masker") = cached;
}

}  // namespace tolva::cu::sentry

TOLVA_SUBMODULE("observability.sentry", tolva::cu::sentry::init);
