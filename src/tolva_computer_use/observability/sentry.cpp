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
// Where the application started Sentry itself, its client is kept (`_join_client`): the kit's
// grouping and masking reach that client's events through an event processor, which runs before
// the application's own before_send, and the kit's breadcrumb masking runs before the
// application's breadcrumb hook. The processor treats the kit's events as before_send does; the
// application's other events only lose the kit's secret values, keeping their tags, fingerprint and
// personal data as the application sends them. The client adds the current stack trace after the
// processors, so the same masking runs once more after the application's own before_send.
//
// Both hooks must never lose the event they were given because enriching or masking it failed:
// a second failure would hide the error being reported. Ordinary failures are therefore
// swallowed step by step; cancellation and interpreter exit still propagate.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/errors.hpp"
#include "runtime/nested.hpp"
#include "tolva_computer_use/observability/logging.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::sentry {

// The event fields that carry free text, where personal data is masked as well; secret values are
// masked in every field of the event, keys included.
constexpr const char* kMaskedFields[] = {"exception", "logentry", "message", "breadcrumbs", "extra",
                                         "contexts",  "threads",  "request", "user",        "tags"};
// Exceptions looked at when searching a failure's tree for the kit's error: a bound against
// hostile trees, far above any real chain.
constexpr size_t kMaxTreeNodes = 1000;
// What Sentry appends to a value it cut at its maximum length.
constexpr std::string_view kCutMarker = "...";
// Root logger names of the provider SDKs whose failures the kit translates and raises again.
constexpr std::string_view kProviderLoggers[] = {"opensandbox", "e2b", "e2b_desktop", "botocore", "aiobotocore"};
constexpr std::string_view kKitLogger = "tolva_computer_use";
constexpr const char* kNoCause = "none";
constexpr const char* kModuleName = "tolva_computer_use.observability.sentry";

// ---- small helpers over Python objects ---------------------------------------------------------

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

// The root name of the logger that logged the event ("" for an event no logger made), as UTF-8.
std::string logger_root(nb::handle event) {
    nb::object logger = entry(event, "logger");
    if (!logger.is_valid() || logger.is_none()) return {};
    rt::Utf8 text = rt::utf8_view(nb::str(logger));
    std::string_view name = text.view;
    return std::string(name.substr(0, name.find('.')));
}

bool is_provider_log(nb::handle event) {
    std::string root = logger_root(event);
    if (root.empty()) return false;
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

// The first kit error in the tree of `exc`: the error itself, the members of an exception group
// (what asyncio.TaskGroup raises) in order, then its explicit cause, else its context; each
// exception visited once.
nb::object first_sdk_error(nb::handle exc) {
    std::unordered_set<PyObject*> seen;
    std::vector<nb::object> pending{nb::borrow(exc)};
    nb::handle root = err::TolvaComputerUseError;
    while (!pending.empty() && seen.size() < kMaxTreeNodes) {
        nb::object cur = std::move(pending.back());
        pending.pop_back();
        if (cur.is_none() || !seen.insert(cur.ptr()).second) continue;
        if (rt::is_instance(cur, root)) return cur;
        nb::object cause = rt::attr_or_none(cur, "__cause__");
        pending.push_back(cause.is_none() ? rt::attr_or_none(cur, "__context__") : cause);
        if (PyObject_TypeCheck(cur.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_BaseExceptionGroup))) {
            nb::object members = cur.attr("exceptions");
            for (Py_ssize_t i = static_cast<Py_ssize_t>(nb::len(members)) - 1; i >= 0; --i) {
                pending.push_back(members[i]);
            }
        }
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
            if (rt::is_cancellation(e)) throw;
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

// The longest end of `text` (before Sentry's cut marker) that begins one of the secret values,
// in bytes; 0 when none does. A value cut off in the middle no longer matches as a whole, so the
// part that was kept is found this way.
size_t cut_secret_tail(std::string_view body, const SecretMask& secrets, size_t shortest) {
    size_t best = 0;
    for (const std::string& value : secrets.values()) {
        size_t longest = std::min(value.size() - (value.empty() ? 0 : 1), body.size());
        for (size_t k = longest; k > best && k >= shortest; --k) {
            if (body.compare(body.size() - k, k, value, 0, k) == 0) {
                best = k;
                break;
            }
        }
    }
    return best;
}

// The mask of one event: secret values first, then personal data. Composed once per event.
struct EventMask {
    SecretMaskPtr secrets;
    nb::object pii;                // invalid: no personal-data masker
    std::optional<size_t> cut_at;  // the client's maximum value length, when it has one

    // A value cut by the client ends with the marker and has nearly the maximum length; its kept
    // part may end with the beginning of a secret.
    nb::object cut_tail(nb::object text) const {
        rt::Utf8 u = rt::utf8_view(text);
        std::string_view t = u.view;
        if (t.size() < kCutMarker.size() || t.substr(t.size() - kCutMarker.size()) != kCutMarker) return text;
        bool cut = cut_at && t.size() <= *cut_at && t.size() + 6 >= *cut_at;
        std::string_view body = t.substr(0, t.size() - kCutMarker.size());
        // Unconfirmed cuts ("Loading...") only lose an end that is long enough to mean something.
        size_t tail = cut_secret_tail(body, *secrets, cut ? 1 : 4);
        if (!tail) return text;
        std::string out(body.substr(0, body.size() - tail));
        out.append(kSecretMask);
        out.append(kCutMarker);
        return rt::str_of(out);
    }

    nb::object secrets_only(nb::handle text) const { return cut_tail(mask_text(text, *secrets)); }

    nb::object operator()(nb::handle text) const {
        nb::object out = secrets_only(text);
        if (!pii.is_valid()) return out;
        try {
            return pii(out);
        } catch (nb::python_error& e) {
            if (rt::is_cancellation(e)) throw;
            return out;  // the text keeps its secret-masked form
        }
    }
};

std::optional<size_t> client_cut_length() {
    try {
        nb::object options = rt::import_attr("sentry_sdk", "get_client")().attr("options");
        nb::object length = options.attr("get")("max_value_length");
        if (PyLong_Check(length.ptr())) return nb::cast<size_t>(length);
    } catch (nb::python_error& e) {
        if (rt::is_cancellation(e)) throw;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

EventMask event_mask(SecretMaskPtr secrets) {
    return EventMask{std::move(secrets), cached_pii_masker(), client_cut_length()};
}

template <class Mask>
nb::object mask_tree(nb::handle root, const Mask& mask) {
    return rt::map_nested(root, [&mask](nb::handle text) { return mask(text); });
}

bool is_free_text_field(nb::handle key) {
    for (const char* field : kMaskedFields) {
        if (PyUnicode_Check(key.ptr()) && PyUnicode_CompareWithASCIIString(key.ptr(), field) == 0) return true;
    }
    return false;
}

// Every field of the event: personal data too in the free-text ones.
void mask_event(nb::handle event, const EventMask& mask) {
    nb::object keys = nb::list(event.attr("keys")());
    for (nb::handle key : keys) {
        nb::object value = nb::borrow(event)[key];
        nb::object masked = is_free_text_field(key)
                                ? mask_tree(value, mask)
                                : mask_tree(value, [&mask](nb::handle text) { return mask.secrets_only(text); });
        if (PyObject_SetItem(event.ptr(), key.ptr(), masked.ptr()) < 0) throw nb::python_error();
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
        if (rt::is_cancellation(e)) throw;
    } catch (const std::exception&) {
    }

    try {
        EventMask mask = event_mask(output_mask(captured));
        if (reference_tags.is_valid()) {
            // Application data made into a tag: tags are otherwise sent as written, so this one
            // is masked here like any other text that came from the event.
            set_entry(reference_tags, "reference_id", mask(entry(reference_tags, "reference_id")));
        }
        mask_event(event, mask);
    } catch (nb::python_error& e) {
        if (rt::is_cancellation(e)) throw;
    } catch (const std::exception&) {
    }
    return event;
}

nb::object before_breadcrumb(nb::object crumb, nb::object /*hint*/) {
    try {
        SecretMaskPtr active = output_mask();
        return mask_tree(crumb, [&](nb::handle text) { return mask_text(text, *active); });
    } catch (nb::python_error& e) {
        if (rt::is_cancellation(e)) throw;
    } catch (const std::exception&) {
    }
    return crumb;
}

// Log items (the SDK's logs product, fed by its logging integration) never pass before_send: the
// same masking applies to them, personal data in the body only.
nb::object before_send_log(nb::object log, nb::object /*hint*/) {
    try {
        EventMask mask = event_mask(output_mask());
        nb::object keys = nb::list(log.attr("keys")());
        for (nb::handle key : keys) {
            nb::object value = nb::borrow(log)[key];
            bool body = PyUnicode_Check(key.ptr()) && PyUnicode_CompareWithASCIIString(key.ptr(), "body") == 0;
            nb::object masked = body ? mask_tree(value, mask)
                                     : mask_tree(value, [&mask](nb::handle text) { return mask.secrets_only(text); });
            if (PyObject_SetItem(log.ptr(), key.ptr(), masked.ptr()) < 0) throw nb::python_error();
        }
    } catch (nb::python_error& e) {
        if (rt::is_cancellation(e)) throw;
    } catch (const std::exception&) {
    }
    return log;
}

// ---- an application's own client ---------------------------------------------------------------

// Whether an event on the application's client is one of the kit's (a kit error in the captured
// failure, a line of the kit's loggers); `captured` receives the captured failure.
bool is_kit_event(nb::handle event, nb::handle hint, bool provider_log, nb::object& captured) {
    try {
        captured = captured_exception(hint);
        return !provider_log && (logger_root(event) == kKitLogger || !first_sdk_error(captured).is_none());
    } catch (nb::python_error& e) {
        if (rt::is_cancellation(e)) throw;
    } catch (const std::exception&) {
    }
    return false;
}

// The masking of an event on the application's client: the kit's events lose personal data in
// their free text too, as before_send masks them; the application's others only the kit's secret
// values.
nb::object mask_application_event(nb::object event, bool kit_event, nb::handle captured) {
    try {
        EventMask mask = kit_event ? event_mask(output_mask(captured))
                                   : EventMask{output_mask(captured), nb::object(), client_cut_length()};
        mask_event(event, mask);
    } catch (nb::python_error& e) {
        if (rt::is_cancellation(e)) throw;
    } catch (const std::exception&) {
    }
    return event;
}

// The event processor added to an application's client. The kit's events (a kit error in the
// captured failure, a line of the kit's loggers) get all of before_send; the application's others
// only the masking of the kit's secret values.
// A provider SDK's log event is dropped only when it comes from a call of the kit's, which
// translates that failure and raises it again: such a call runs with its secret values active in
// the current context. The same libraries used by the application itself (its own boto3 calls)
// report as the application's other events do.
nb::object application_event(nb::object event, nb::object hint) {
    bool provider_log = is_provider_log(event);
    if (provider_log && !active_secret_mask()->values().empty()) return nb::none();
    nb::object captured = nb::none();
    if (is_kit_event(event, hint, provider_log, captured)) return before_send(event, hint);
    return mask_application_event(event, false, captured);
}

// The application client's before_send, wrapped: the client adds the current stack trace, with
// its frames' local variables, after the event processors ran, so the processor's masking does not
// reach it. The application's own hook runs first and may still drop the event; the kit's masking
// of the whole event runs last, just before the event leaves.
nb::object masked_before_send(nb::handle app_hook) {
    nb::object hook = nb::borrow(app_hook);
    nb::object composed = rt::function(
        [hook](nb::object event, nb::object hint) -> nb::object {
            nb::object captured = nb::none();
            bool kit_event = is_kit_event(event, hint, is_provider_log(event), captured);
            nb::object out = hook.is_none() ? event : hook(event, hint);
            if (out.is_none()) return out;
            return mask_application_event(out, kit_event, captured);
        },
        {"before_send", "_join_client.<locals>.before_send", kModuleName}, rt::Sig("event, hint"));
    composed.attr("_masks_kit_secrets") = true;
    return composed;
}

// Once per process: the processor is process-wide and outlives any one client.
bool application_processor_added = false;

void join_client(nb::object client) {
    if (!application_processor_added) {
        nb::object processor = rt::function(&application_event, {"_application_event", "_application_event", kModuleName},
                                            rt::Sig("event, hint"));
        rt::import_attr("sentry_sdk.scope", "add_global_event_processor")(processor);
        application_processor_added = true;
    }
    nb::object options = client.attr("options");
    nb::object module = rt::import_submodule("observability.sentry");
    // Already the kit's hook (the application passed it, or joined before): nothing to add.
    auto masks_already = [](nb::handle hook, nb::handle kit_hook) {
        return hook.is(kit_hook) || rt::truthy(rt::attr_or_none(hook, "_masks_kit_secrets"));
    };
    nb::object app_send = rt::item_or_invalid(options, "before_send");
    if (!app_send.is_valid()) app_send = nb::none();
    if (!masks_already(app_send, module.attr("before_send"))) {
        set_entry(options, "before_send", masked_before_send(app_send));
    }
    // The client reads its breadcrumb hook at each breadcrumb: the kit's masking runs first, as a
    // breadcrumb recorded in a run is sent after the run's secret values are gone, then the
    // application's own hook, which may still drop the breadcrumb.
    nb::object app_hook = rt::item_or_invalid(options, "before_breadcrumb");
    if (!app_hook.is_valid()) app_hook = nb::none();
    if (masks_already(app_hook, module.attr("before_breadcrumb"))) return;
    nb::object composed = rt::function(
        [app_hook](nb::object crumb, nb::object hint) -> nb::object {
            nb::object masked = before_breadcrumb(crumb, hint);
            return app_hook.is_none() ? masked : app_hook(masked, hint);
        },
        {"before_breadcrumb", "_join_client.<locals>.before_breadcrumb", kModuleName}, rt::Sig("crumb, hint"));
    composed.attr("_masks_kit_secrets") = true;
    set_entry(options, "before_breadcrumb", composed);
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

    rt::def(m, "before_send_log", "log, hint", &before_send_log,
            rt::doc("Sentry's before_send_log hook: masks secrets in every field of a log item, and personal data in "
                    "its body."));

    rt::def(m, "_join_client", "client", &join_client,
            rt::doc("Adds the kit's grouping and masking to the application's active Sentry client, which is kept."));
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
    cached.attr("cache_clear") =
        rt::function(&clear_pii_cache, {"cache_clear", "_cached_pii_masker.cache_clear", kModuleName}, rt::Sig(""));
    m.attr("_cached_pii_masker") = cached;
}

}  // namespace tolva::cu::sentry

TOLVA_SUBMODULE("observability.sentry", tolva::cu::sentry::init);
